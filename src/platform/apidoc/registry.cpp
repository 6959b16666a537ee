/*
 * Keeps functions that produce API descriptions, not the descriptions themselves, so a document is
 * produced anew at each lookup. A shared mutex guards the map, and the free functions forward to
 * one process-wide instance.
 */
#include "platform/apidoc/registry.hpp"

#include <mutex>
#include <utility>

namespace apidoc {

core::Error Registry::Register(std::string name, std::function<std::string()> read_doc) {
  if (!read_doc) {
    return core::Error::Of("apidoc: no document provider given for \"" + name + "\"");
  }
  std::unique_lock lock(mutex_);
  // The check and the insertion share one exclusive lock, so of two threads registering the same
  // name exactly one succeeds and its provider stays.
  if (providers_.contains(name)) {
    return core::Error::Of("apidoc: a document provider is already registered under \"" + name +
                           "\"");
  }
  providers_.emplace(std::move(name), std::move(read_doc));
  return {};
}

core::Result<std::string> Registry::ReadDoc(std::string_view name) const {
  if (name.empty()) name = kDefaultDocName;
  std::function<std::string()> provider;
  {
    std::shared_lock lock(mutex_);
    if (providers_.empty()) {
      return core::Result<std::string>::Fail("apidoc: no API description is registered");
    }
    auto it = providers_.find(name);
    if (it == providers_.end()) {
      return core::Result<std::string>::Fail("apidoc: no API description is registered under \"" +
                                             std::string(name) + "\"");
    }
    // Copied so that the call below runs without the lock: a slow provider does not hold up
    // registration, and a provider may itself use the registry.
    provider = it->second;
  }
  return provider();
}

Registry& GlobalRegistry() {
  // Never destroyed: connection threads may still look documents up while the process exits.
  static Registry* const registry = new Registry;
  return *registry;
}

core::Error Register(std::string name, std::function<std::string()> read_doc) {
  return GlobalRegistry().Register(std::move(name), std::move(read_doc));
}

core::Result<std::string> ReadDoc(std::string_view name) { return GlobalRegistry().ReadDoc(name); }

}  // namespace apidoc
