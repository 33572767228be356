/*
 * Keeps two maps under one mutex: container facts stored once under each of the two IDs, and
 * auto-remove marks stored as a pair of IDs pointing at each other. Either ID therefore finds,
 * removes or consumes the same thing.
 */
#include "Utilities/Bridge/ContainerInfoCache.hpp"

namespace keelbridge {

ContainerInfoCache& ContainerInfoCache::shared() {
  static ContainerInfoCache cache;
  return cache;
}

void ContainerInfoCache::set(const std::string& hexId, const std::string& nativeId, const std::string& image,
                             const std::map<std::string, std::string>& labels, const std::optional<std::string>& ip) {
  Info info{hexId, nativeId, image, labels, ip};
  std::lock_guard lock(mu_);
  store_[hexId] = info;
  store_[nativeId] = std::move(info);
}

std::optional<ContainerInfoCache::Info> ContainerInfoCache::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = store_.find(id); it != store_.end()) return it->second;
  return std::nullopt;
}

// The caller must hold mu_. Erasing both directions is what makes a mark count once, whichever ID
// is used.
void ContainerInfoCache::dropMarkLocked(const std::string& id) {
  auto it = autoRemoveSibling_.find(id);
  if (it == autoRemoveSibling_.end()) return;
  // Copied because the erase below destroys the string it comes from.
  auto sibling = it->second;
  autoRemoveSibling_.erase(it);
  autoRemoveSibling_.erase(sibling);
}

void ContainerInfoCache::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = store_.find(id); it != store_.end()) {
    // Both IDs are copied before the first erase frees the entry they live in.
    auto hexId = it->second.hexId;
    auto nativeId = it->second.nativeId;
    store_.erase(hexId);
    store_.erase(nativeId);
  }
  // Runs even when no facts were stored, since a mark can exist without them.
  dropMarkLocked(id);
}

void ContainerInfoCache::markAutoRemove(const std::string& hexId, const std::string& nativeId) {
  std::lock_guard lock(mu_);
  autoRemoveSibling_[hexId] = nativeId;
  autoRemoveSibling_[nativeId] = hexId;
}

bool ContainerInfoCache::consumeAutoRemove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!autoRemoveSibling_.count(id)) return false;
  dropMarkLocked(id);
  return true;
}

}  // namespace keelbridge
