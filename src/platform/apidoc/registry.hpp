#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace apidoc {

/// The name a lookup uses when it is given none.
inline constexpr std::string_view kDefaultDocName = "swagger";

/// Providers of API descriptions by name. Registration takes the lock for writing, lookups for
/// reading, so lookups run in parallel with each other.
class Registry {
 public:
  /// Enters `read_doc` under `name`; fails when `read_doc` is empty or the name is taken.
  core::Error Register(std::string name, std::function<std::string()> read_doc);
  /// The document of the provider under `name` ("swagger" when empty); fails when nothing at all
  /// is registered or nothing under that name.
  core::Result<std::string> ReadDoc(std::string_view name = kDefaultDocName) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::function<std::string()>, std::less<>> providers_;
};

/// The process-wide registry that the viewer reads.
Registry& GlobalRegistry();

/// Registers with the process-wide registry; fails as Registry::Register does.
core::Error Register(std::string name, std::function<std::string()> read_doc);
/// Reads from the process-wide registry; fails as Registry::ReadDoc does.
core::Result<std::string> ReadDoc(std::string_view name = kDefaultDocName);

}  // namespace apidoc
