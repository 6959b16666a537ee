#pragma once

#include <string>

#include "platform/core/result.hpp"

namespace auth {

/// The text of a file that holds secrets. Fails, with the path, when it cannot be read, is not a
/// regular file, grants group or others any access, or is larger than 1 MiB.
core::Result<std::string> ReadPrivateFile(const std::string& path);

}  // namespace auth
