// A test fixture that hands the process-wide settings catalogue back as it found it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "vlfiletool.h"
#include "vlresource.h"

namespace vltest {

class CatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::copy(std::begin(tblVlParams), std::end(tblVlParams), savedParams_.begin());
        savedInfo_ = g_rcInfo;
    }
    void TearDown() override {
        FreeConstraint(&g_rcInfo);
        std::copy(savedParams_.begin(), savedParams_.end(), std::begin(tblVlParams));
        g_rcInfo = savedInfo_;
    }

  private:
    std::array<RcParam, kVlParamCount> savedParams_{};
    RcInfo savedInfo_{};
};

}  // namespace vltest
