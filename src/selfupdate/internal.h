// Pieces of the selfupdate package that its tests reach directly.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"

namespace ostrel::selfupdate::internal {

// VerifyVersion with another time limit for the version command.
Result<void> VerifyVersionWithin(const std::string& path, const std::string& expected,
                                 std::chrono::milliseconds limit);

}  // namespace ostrel::selfupdate::internal
