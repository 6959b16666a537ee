/*
 * Serves parsed mappings under a byte limit, taking the lock for lookups and bookkeeping but not
 * for the load between them. entries_ and recent_ hold the same keys, and each entry keeps its
 * key's list position, so a hit moves to the front in constant time. bytes_ is the sum of the kept
 * mappings' sizes.
 */
#include "platform/retrace/cache.hpp"

#include <utility>

namespace retrace {

core::Result<std::shared_ptr<const Mapping>> MappingCache::Get(const std::string& key,
                                                               const Loader& load) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.order);
      return it->second.mapping;
    }
  }
  // Loading and parsing take long; other keys are served meanwhile.
  auto text = load();
  if (!text) return text.error();
  auto parsed = Mapping::Parse(std::move(*text));
  if (!parsed) return parsed.error();
  auto mapping = std::make_shared<const Mapping>(std::move(*parsed));
  const std::size_t size = mapping->MemoryBytes();

  std::lock_guard lock(mutex_);
  // Another thread may have stored the key during the load; its mapping is handed out and this one
  // dropped.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second.mapping;
  if (size > limit_) return std::shared_ptr<const Mapping>(std::move(mapping));
  while (bytes_ + size > limit_ && !recent_.empty()) {
    auto victim = entries_.find(recent_.back());
    bytes_ -= victim->second.mapping->MemoryBytes();
    entries_.erase(victim);
    recent_.pop_back();
  }
  recent_.push_front(key);
  entries_.emplace(key, Entry{mapping, recent_.begin()});
  bytes_ += size;
  return std::shared_ptr<const Mapping>(std::move(mapping));
}

std::size_t MappingCache::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t MappingCache::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace retrace
