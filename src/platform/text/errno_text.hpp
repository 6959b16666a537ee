#pragma once

#include <string>

namespace text {

/// The lower-case system text for an errno value ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace text
