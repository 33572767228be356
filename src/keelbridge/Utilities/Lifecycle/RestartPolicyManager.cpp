/*
 * Checks restart policies and keeps two small persistent stores: policy overrides, and client
 * stops with restart counts. Both stores work alike: configure() names the file and loads it,
 * reads are served from memory, and a change updates memory first and then rewrites the whole file
 * while the mutex is held. Before configure() they work in memory only. File errors are logged and
 * never reach the caller, so memory is what counts while the process runs.
 */
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

#include "Utilities/Server/AtomicFile.hpp"

#include "Models/Codec.hpp"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <charconv>
#include <string_view>


namespace keelbridge {

namespace fs = std::filesystem;

namespace {

// Cloned once, on first use, with the sinks and level the default logger has at that moment. A
// clone is not registered with spdlog, so a later spdlog::set_level does not reach it.
const std::shared_ptr<spdlog::logger>& overridesLog() {
  static const auto logger = spdlog::default_logger()->clone("keelbridge.restart-policy-overrides");
  return logger;
}

// Loads a store's file when there is one; `load` takes its text and may throw. A failure is
// logged with the `what` and the `consequence`.
template <class Load>
void loadStoreFile(const fs::path& file, Load load, const char* what, const char* consequence) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is treated like a
  // missing file, without a log line.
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
    // A count of 0 is taken as no count. "always" with 3 is refused with the first text alone,
    // with -1 the text also gets the "negative" ending.
    if (!count || *count == 0) return std::nullopt;
    std::string text = "invalid restart policy: maximum retry count can only be used with 'on-failure'";
    if (*count < 0) text += " and cannot be negative";
    return text;
  }
  if (name == "on-failure") {
    if (count && *count < 0) return "invalid restart policy: maximum retry count cannot be negative";
    return std::nullopt;
  }
  // An empty name means no policy was asked for and passes whatever the count is.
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
  // Tested before the name itself is checked, so an unknown name combined with auto-remove gets
  // this text rather than the "unknown policy" one.
  if (policy->Name != "no" && !policy->Name.empty() && autoRemove)
    return "can't create 'AutoRemove' container with restart policy";
  return validatePolicy(*policy);
}

std::optional<RestartPolicy> RestartPolicyManager::decode(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(labelKey);
  if (it == labels.end()) return std::nullopt;
  try {
    return Models::decode<RestartPolicy>(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RestartPolicy> RestartPolicyManager::effectivePolicy(const std::string& hexId,
                                                                   const std::map<std::string, std::string>& labels) {
  // An override wins even when it is "no": a container labelled "always" and later updated to "no"
  // has the effective policy "no".
  if (auto policy = RestartPolicyOverrideStore::shared().get(hexId)) return policy;
  return decode(labels);
}

RestartPolicyOverrideStore& RestartPolicyOverrideStore::shared() {
  static RestartPolicyOverrideStore store;
  return store;
}

void RestartPolicyOverrideStore::configure(const fs::path& storageDirectory) {
  std::lock_guard lock(mu_);
  fileURL_ = storageDirectory / fileName;
  auto load = [this](const std::string& text) {
    // Decoding finishes before the assignment, so a file that fails to decode leaves the overrides
    // as they were.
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
  overrides_[id] = policy;
  persistLocked();
}

void RestartPolicyOverrideStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (overrides_.erase(id) > 0) persistLocked();
}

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
  auto load = [this](const std::string& text) {
    // Parsing and the conversion to texts happen before decode() empties the two containers, so
    // malformed JSON leaves them untouched.
    decode(nlohmann::json::parse(text).get<std::vector<std::string>>(), ids_, restartCounts_);
  };
  loadStoreFile(*fileURL_, load, "the containers stopped by clients",
                "containers stopped before are treated as not stopped");
  // Remembers every ID the file mentioned, by stop mark or by count; retain() may forget only
  // these.
  loaded_ = ids_;
  for (const auto& [id, count] : restartCounts_) loaded_.insert(id);
}

namespace {
constexpr std::string_view restartCountTag = " restarts=";
}  // namespace

std::vector<std::string> ManualStopStore::encode(const std::set<std::string>& ids,
                                                 const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::string> entries(ids.begin(), ids.end());
  // A container with both records gets two entries: a stopped "a" with 3 restarts yields "a" and
  // "a restarts=3".
  for (const auto& [id, count] : counts) entries.push_back(id + std::string(restartCountTag) + std::to_string(count));
  return entries;
}

void ManualStopStore::decode(const std::vector<std::string>& entries, std::set<std::string>& ids,
                             std::map<std::string, std::int64_t>& counts) {
  ids.clear();
  counts.clear();
  for (const auto& entry : entries) {
    auto tag = entry.find(restartCountTag);
    // Without a tag, or with nothing in front of it, the whole text is taken as an ID.
    if (tag == std::string::npos || tag == 0) {
      ids.insert(entry);
      continue;
    }
    std::string_view digits = std::string_view(entry).substr(tag + restartCountTag.size());
    std::int64_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The digits must fill the rest of the entry and give a positive number that fits. "a
    // restarts=3" sets 3, while "a restarts=3x" and "a restarts=0" are dropped and not taken as
    // IDs either.
    if (ec == std::errc() && end == digits.data() + digits.size() && count > 0)
      counts[entry.substr(0, tag)] = count;
  }
}

bool ManualStopStore::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) > 0;
}

std::int64_t ManualStopStore::restartCount(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = restartCounts_.find(id);
  return it == restartCounts_.end() ? 0 : it->second;
}

void ManualStopStore::mark(const std::string& id) {
  std::lock_guard lock(mu_);
  // Done even if the mark already exists: the call confirms the record in this run, which shields
  // it from retain().
  touchedLocked(id);
  if (ids_.insert(id).second) persistLocked();
}

void ManualStopStore::setRestartCount(const std::string& id, std::int64_t count) {
  std::lock_guard lock(mu_);
  touchedLocked(id);
  auto it = restartCounts_.find(id);
  if (count <= 0) {
    // Forgetting a count that is not kept, like setting an equal one below, returns before the
    // file is written.
    if (it == restartCounts_.end()) return;
    restartCounts_.erase(it);
  } else if (it != restartCounts_.end() && it->second == count) {
    return;
  } else {
    restartCounts_[id] = count;
  }
  persistLocked();
}

void ManualStopStore::clear(const std::string& id) {
  std::lock_guard lock(mu_);
  touchedLocked(id);
  bool changed = ids_.erase(id) > 0;
  // The erase stands left of the ||; the other way round, a removed stop mark would short-circuit
  // it and leave the count behind.
  changed = restartCounts_.erase(id) > 0 || changed;
  if (changed) persistLocked();
}

void ManualStopStore::retain(const std::set<std::string>& existing) {
  std::lock_guard lock(mu_);
  bool changed = false;
  // Walks the untouched file records, not all that is kept. If the file held "a" and "b" and only
  // "a" exists, "b" is forgotten; a "c" marked since the load stays although `existing` lacks it.
  for (const auto& id : loaded_) {
    if (existing.count(id)) continue;
    changed = ids_.erase(id) > 0 || changed;
    changed = restartCounts_.erase(id) > 0 || changed;
  }
  // Makes the sweep a one-time step: further calls change nothing until configure() loads again.
  loaded_.clear();
  if (changed) persistLocked();
}

void ManualStopStore::persistLocked() const {
  if (!fileURL_) return;
  try {
    AtomicFile::write(*fileURL_, nlohmann::json(encode(ids_, restartCounts_)).dump());
  } catch (const std::exception& e) {
    overridesLog()->error("could not persist {} — an \"unless-stopped\" container may start with the next server: {}",
                          fileURL_->string(), e.what());
  }
}

}  // namespace keelbridge
