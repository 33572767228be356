#pragma once
// The container list against what the caller already holds. The caller names the tags of the
// records it keeps ("known"); the daemon answers every container as its tag (the digest of its
// encoded record, taken afresh on every call) and adds the record only when the caller did not
// name that tag. A request without "known" gets the plain list under "containers".

#include <hostservice/Container.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace hostservice::wire {

// The daemon's side: the answer to a list request, from the records as they are now. Keeps the
// tag of each record it last listed, so that a record that did not change is not encoded again.
class ContainerListEncoder {
 public:
  nlohmann::json encode(std::vector<ContainerSnapshot> snapshots, const nlohmann::json& request);

 private:
  struct Listed {
    ContainerSnapshot snapshot;
    std::string tag;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Listed> listed_;  // by container ID
};

// The caller's side: the records of its last answer, by tag. Thread-safe; every call works on
// its own copy of the table it started with, so concurrent calls never mix answers.
class ContainerListCache {
 public:
  using Table = std::unordered_map<std::string, std::shared_ptr<const ContainerSnapshot>>;

  // The table a call starts with and the request that names its tags.
  Table held() const;
  static nlohmann::json request(const Table& held);

  // The records of `reply`, in its order; keeps them as the table of later calls. Throws
  // HostError(invalidArgument) for an answer that names a tag missing from `held`.
  std::vector<ContainerSnapshot> decode(nlohmann::json& reply, const Table& held);

 private:
  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace hostservice::wire
