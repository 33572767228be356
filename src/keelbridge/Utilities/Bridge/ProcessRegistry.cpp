/*
 * Guards a map from ID to shared process handle with one mutex, so different threads can store,
 * look up and drop handles.
 */
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace keelbridge {

ProcessRegistry& ProcessRegistry::shared() {
  static ProcessRegistry instance;
  return instance;
}

void ProcessRegistry::set(const std::string& id, Process process) {
  std::lock_guard lock(mu_);
  processes_[id] = std::move(process);
}

ProcessRegistry::Process ProcessRegistry::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = processes_.find(id);
  // Returns a copy of the shared pointer, so the handle outlives a concurrent remove().
  return it == processes_.end() ? nullptr : it->second;
}

void ProcessRegistry::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  processes_.erase(id);
}

}  // namespace keelbridge
