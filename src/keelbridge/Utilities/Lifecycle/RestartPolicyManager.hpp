#pragma once
// Docker restart policies: validation of create and update requests, the creation-time policy
// kept in the label `keelbridge.restart-policy`, the overrides set by update (kept in
// keelbridge-restart-policy-overrides.json in the storage directory, keyed by Docker-visible
// container ID), and the effective policy of a container (override first, else the label).
//
// ManualStopStore keeps, in keelbridge-stopped-by-user.json beside it, the containers that a
// client stopped or killed since their last start, so that "unless-stopped" holds across a
// server restart, and each container's count of restarts by policy since its last start by a
// client, so that an "on-failure" budget and RestartCount hold across one too.
//
// Concurrency: RestartPolicyManager is stateless. RestartPolicyOverrideStore and
// ManualStopStore guard their state with a std::mutex; their changes rewrite the file
// (atomically) under that lock, so call them from the blocking-work pool.

#include "Models/HostConfig.hpp"
#include "Models/RestartPolicy.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace keelbridge {

using RestartPolicy = Models::RestartPolicy;

struct RestartPolicyManager {
  static constexpr const char* labelKey = "keelbridge.restart-policy";

  // An error text, or none when the policy is valid.
  static std::optional<std::string> validatePolicy(const RestartPolicy& policy);
  // The create request's check of its HostConfig (RestartPolicy and AutoRemove).
  static std::optional<std::string> validate(const std::optional<Models::HostConfig>& hostConfig);
  static std::optional<std::string> validate(const std::optional<RestartPolicy>& policy, bool autoRemove);
  // The policy in the container's label, or none (missing or undecodable label).
  static std::optional<RestartPolicy> decode(const std::map<std::string, std::string>& labels);
  // The override of the shared store, else the label's policy.
  static std::optional<RestartPolicy> effectivePolicy(const std::string& hexId,
                                                      const std::map<std::string, std::string>& labels);
};

class RestartPolicyOverrideStore {
 public:
  static constexpr const char* fileName = "keelbridge-restart-policy-overrides.json";

  static RestartPolicyOverrideStore& shared();

  // Points the store at its file and loads it; an unreadable file is logged and ignored.
  void configure(const std::filesystem::path& storageDirectory);
  std::optional<RestartPolicy> get(const std::string& id) const;
  // Stores and persists; a failed write is logged, the override stays in effect.
  void set(const std::string& id, const RestartPolicy& policy);
  // Removes and persists when there was an override; otherwise writes nothing.
  void remove(const std::string& id);

 private:
  void persistLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, RestartPolicy> overrides_;
  std::optional<std::filesystem::path> fileURL_;
};

// Host-service IDs of the containers a client stopped since their last start, and the restart
// counts. The file is one JSON array of texts: a stopped container's ID, and "<ID> restarts=<n>"
// for a count (a space never occurs in an ID), so that a reader of bare IDs still loads it.
class ManualStopStore {
 public:
  static constexpr const char* fileName = "keelbridge-stopped-by-user.json";

  static ManualStopStore& shared();

  // Points the store at its file and loads it; an unreadable file is logged and ignored.
  void configure(const std::filesystem::path& storageDirectory);
  bool contains(const std::string& id) const;
  // 0 when none is kept.
  std::int64_t restartCount(const std::string& id) const;
  // Each writes the file only when it changes what is kept; a failed write is logged.
  void mark(const std::string& id);
  void setRestartCount(const std::string& id, std::int64_t count);  // 0 or less forgets it
  // Forgets the container's stop mark and its restart count.
  void clear(const std::string& id);
  // Forgets what the file held of every container not in `existing`; what this run has
  // written since the load stays.
  void retain(const std::set<std::string>& existing);

  // The file's entries, and back; texts that are no count entry are IDs.
  static std::vector<std::string> encode(const std::set<std::string>& ids,
                                         const std::map<std::string, std::int64_t>& counts);
  static void decode(const std::vector<std::string>& entries, std::set<std::string>& ids,
                     std::map<std::string, std::int64_t>& counts);

 private:
  void persistLocked() const;
  void touchedLocked(const std::string& id) { loaded_.erase(id); }

  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::map<std::string, std::int64_t> restartCounts_;
  std::set<std::string> loaded_;  // IDs with records from the file that no change has touched
  std::optional<std::filesystem::path> fileURL_;
};

}  // namespace keelbridge
