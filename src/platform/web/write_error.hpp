#pragma once

#include <stdexcept>
#include <string>

#include "platform/core/result.hpp"

namespace web {

/// Thrown by answer writes when the connection to the client fails (a handler fault); what()
/// carries the system's reason, e.g. "broken pipe" or "connection reset by peer", and the kind
/// tells a client that has gone (kClientGone) from any other broken connection.
class WriteError : public std::runtime_error {
 public:
  WriteError(const std::string& what, core::ErrorKind kind)
      : std::runtime_error(what), kind_(kind) {}
  /// kClientGone or kConnectionBroken.
  core::ErrorKind Kind() const { return kind_; }

 private:
  core::ErrorKind kind_;
};

}  // namespace web
