// The function list reader on arbitrary file contents. Each run reads into a
// fresh copy of the catalogue defaults.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "modelfiles.h"
#include "vlfiletool.h"
#include "vlresource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = vlfuzz::ScratchDir() + "/func";
    static vlfuzz::SettingsCopy s;
    s.Reset();
    vlfuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    VL_FUZZ_CHECK(LoadFuncFile(path.c_str(), &s.info) == 0);

    for (int row = 0; row < kVlParamCount; ++row) {
        const RcParam& p = s.params[static_cast<size_t>(row)];
        const RcParam& before = tblVlParams[row];
        // The list only enables items and sets ranges; selections and values stay.
        VL_FUZZ_CHECK(p.nIndex == before.nIndex && p.nValue == before.nValue);
        VL_FUZZ_CHECK(p.nMin <= p.nMax);
        for (int i = 0; i < kVlMaxItems; ++i) {
            const int16_t flag = p.anItemEnable[i];
            VL_FUZZ_CHECK(flag == before.anItemEnable[i] || (i < p.nItemCount && flag == 1));
        }
    }
    return 0;
}
