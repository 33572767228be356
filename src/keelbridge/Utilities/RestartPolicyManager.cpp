/*
 * Decides whether a restart policy is acceptable, finds the one in force for a container, and
 * keeps two JSON-backed stores: policy overrides and the ids of containers marked as stopped. The
 * lookup asks the override store first and turns to the container's label only when that has no
 * entry. Each store is a process-wide instance that holds its data in memory under a mutex and
 * rewrites its whole file when an entry changes. configure() has to run before changes can reach
 * the disk; until then a store works in memory alone. Load and write failures are logged, and the
 * daemon carries on.
 */
#include "Utilities/RestartPolicyManager.hpp"

#include "Utilities/AtomicFile.hpp"

#include "Models/Codec.hpp"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>


namespace keelbridge {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& overridesLog() {
  // The clone shares the sinks the default logger has at the first call; replacing the default
  // logger later does not affect it.
  static const auto logger = spdlog::default_logger()->clone("keelbridge.restart-policy-overrides");
  return logger;
}

// Loads a store's file when there is one; `load` takes its text and may throw. A failure is
// logged with the `what` and the `consequence`.
template <class Load>
void loadStoreFile(const fs::path& file, Load load, const char* what, const char* consequence) {
  std::error_code ec;
  // With an error_code, exists() does not throw; a path that cannot be examined counts as absent
  // and is skipped without a log line.
  if (!fs::exists(file, ec)) return;
  try {
    load(AtomicFile::read(file));
  } catch (const std::exception& e) {
    overridesLog()->error("could not load {} from {} — {}: {}", what, file.string(), consequence, e.what());
  }
}

}  // namespace

std::optional<std::string> RestartPolicyManager::validatePolicy(const RestartPolicy& policy) {
  const auto& name = policy.Name;
  const auto count = policy.MaximumRetryCount;
  if (name == "always" || name == "unless-stopped" || name == "no") {
    // A count of 0 passes like an absent one. With "always", 3 gives the plain error and -1 the
    // same error with the extra clause.
    if (!count || *count == 0) return std::nullopt;
    std::string text = "invalid restart policy: maximum retry count can only be used with 'on-failure'";
    if (*count < 0) text += " and cannot be negative";
    return text;
  }
  if (name == "on-failure") {
    if (count && *count < 0) return "invalid restart policy: maximum retry count cannot be negative";
    return std::nullopt;
  }
  // The empty name has to be accepted here, or it would fall into the unknown-policy error below.
  if (name.empty()) return std::nullopt;
  return "invalid restart policy: unknown policy '" + name +
         "'; use one of 'no', 'always', 'on-failure', or 'unless-stopped'";
}

std::optional<std::string> RestartPolicyManager::validate(const std::optional<Models::HostConfig>& hostConfig) {
  if (!hostConfig) return std::nullopt;
  return validate(hostConfig->RestartPolicy, hostConfig->AutoRemove.value_or(false));
}

std::optional<std::string> RestartPolicyManager::validate(const std::optional<RestartPolicy>& policy, bool autoRemove) {
  if (!policy) return std::nullopt;
  // Runs before the policy itself is checked, so an unknown name combined with AutoRemove yields
  // this text and not the unknown-policy one.
  if (policy->Name != "no" && !policy->Name.empty() && autoRemove)
    return "can't create 'AutoRemove' container with restart policy";
  return validatePolicy(*policy);
}

std::optional<RestartPolicy> RestartPolicyManager::decode(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(labelKey);
  if (it == labels.end()) return std::nullopt;
  try {
    // An undecodable label ends up like a missing one, so a damaged label cannot make the lookup
    // throw.
    return Models::decode<RestartPolicy>(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RestartPolicy> RestartPolicyManager::effectivePolicy(const std::string& hexId,
                                                                   const std::map<std::string, std::string>& labels) {
  // Only the presence of an override counts: one named "no" still wins over an "always" in the
  // label.
  if (auto policy = RestartPolicyOverrideStore::shared().get(hexId)) return policy;
  return decode(labels);
}

RestartPolicyOverrideStore& RestartPolicyOverrideStore::shared() {
  static RestartPolicyOverrideStore store;
  return store;
}

void RestartPolicyOverrideStore::configure(const fs::path& storageDirectory) {
  // Held during the load as well, so a concurrent get() waits and sees the loaded map.
  std::lock_guard lock(mu_);
  fileURL_ = storageDirectory / fileName;
  auto load = [this](const std::string& text) {
    // Decoding finishes before the assignment, so text that fails to decode leaves the map as it
    // was.
    overrides_ = Models::decode<std::map<std::string, RestartPolicy>>(text);
  };
  loadStoreFile(*fileURL_, load, "restart-policy overrides", "updates recorded by earlier runs are not applied");
}

std::optional<RestartPolicy> RestartPolicyOverrideStore::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = overrides_.find(id); it != overrides_.end()) return it->second;
  return std::nullopt;
}

void RestartPolicyOverrideStore::set(const std::string& id, const RestartPolicy& policy) {
  std::lock_guard lock(mu_);
  // Memory changes before the file does, which is why the new policy applies even if the write
  // fails.
  overrides_[id] = policy;
  persistLocked();
}

void RestartPolicyOverrideStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (overrides_.erase(id) > 0) persistLocked();
}

// The caller must already hold mu_. Locking it here again would deadlock, because std::mutex is
// not recursive.
void RestartPolicyOverrideStore::persistLocked() const {
  if (!fileURL_) return;
  try {
    AtomicFile::write(*fileURL_, Models::encode(overrides_));
  } catch (const std::exception& e) {
    overridesLog()->error(
        "could not persist restart-policy overrides to {} — the change is in effect but will not survive a daemon "
        "restart: {}",
        fileURL_->string(), e.what());
  }
}

ManualStopStore& ManualStopStore::shared() {
  static ManualStopStore store;
  return store;
}

void ManualStopStore::configure(const fs::path& storageDirectory) {
  std::lock_guard lock(mu_);
  fileURL_ = storageDirectory / fileName;
  auto load = [this](const std::string& text) { ids_ = nlohmann::json::parse(text).get<std::set<std::string>>(); };
  loadStoreFile(*fileURL_, load, "the containers stopped by clients",
                "containers stopped before are treated as not stopped");
}

bool ManualStopStore::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) > 0;
}

void ManualStopStore::mark(const std::string& id) {
  std::lock_guard lock(mu_);
  // insert() reports false for an id already present, so marking a container twice writes the file
  // once.
  if (ids_.insert(id).second) persistLocked();
}

void ManualStopStore::clear(const std::string& id) {
  std::lock_guard lock(mu_);
  if (ids_.erase(id) > 0) persistLocked();
}

void ManualStopStore::retain(const std::set<std::string>& existing) {
  std::lock_guard lock(mu_);
  auto before = ids_.size();
  // Drops ids that are not in `existing` and adds none: {a, b, c} retained against {b, d} becomes
  // {b}. An empty `existing` clears the store.
  std::erase_if(ids_, [&](const std::string& id) { return !existing.count(id); });
  if (ids_.size() != before) persistLocked();
}

void ManualStopStore::persistLocked() const {
  if (!fileURL_) return;
  try {
    // The set becomes a JSON array of strings, the same shape configure() parses back.
    AtomicFile::write(*fileURL_, nlohmann::json(ids_).dump());
  } catch (const std::exception& e) {
    overridesLog()->error("could not persist {} — an \"unless-stopped\" container may start with the next server: {}",
                          fileURL_->string(), e.what());
  }
}

}  // namespace keelbridge
