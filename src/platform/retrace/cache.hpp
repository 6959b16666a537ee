#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/core/result.hpp"
#include "platform/retrace/mapping.hpp"

namespace retrace {

/// Parsed mappings by key (a content hash), the least recently used dropped first once their
/// memory passes the limit. A mapping larger than the whole limit is handed out but not kept.
/// Thread-safe; a mapping handed out stays valid while its holder keeps it, evicted or not.
class MappingCache {
 public:
  /// Keeps at most `limit_bytes` of parsed mappings (Mapping::MemoryBytes).
  explicit MappingCache(std::size_t limit_bytes) : limit_(limit_bytes) {}

  /// Reads the text of a mapping that is not cached.
  using Loader = std::function<core::Result<std::string>()>;

  /// The mapping of `key`, loaded and parsed on a miss. Two threads missing the same key at once
  /// may both load it; the first to finish is kept. A failed load or parse is not cached.
  core::Result<std::shared_ptr<const Mapping>> Get(const std::string& key, const Loader& load);

  /// Bytes held by the cached mappings.
  std::size_t Bytes() const;
  /// The number of cached mappings.
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const Mapping> mapping;
    std::list<std::string>::iterator order;
  };

  mutable std::mutex mutex_;
  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::list<std::string> recent_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace retrace
