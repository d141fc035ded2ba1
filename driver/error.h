// What failed, said so that the user can act on it: the driver's functions that can fail return
// std::optional<Error>, empty when they succeeded.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vldriver {

struct Error {
    std::string message;  // what went wrong and, where the user can, what to do
};

using MaybeError = std::optional<Error>;

inline MaybeError Fail(std::string message) {
    return Error{std::move(message)};
}

}  // namespace vldriver
