#pragma once
// Docker restart policies: validation of create and update requests, the creation-time policy
// kept in the label `keelbridge.restart-policy`, the overrides set by update (kept in
// keelbridge-restart-policy-overrides.json in the storage directory, keyed by Docker-visible
// container ID), and the effective policy of a container (override first, else the label).
//
// Concurrency: RestartPolicyManager is stateless. RestartPolicyOverrideStore guards its map
// with a std::mutex; set() and remove() rewrite the file (atomically) under that lock, so call
// them from the blocking-work pool.

#include "Models/HostConfig.hpp"
#include "Models/RestartPolicy.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace keelbridge
