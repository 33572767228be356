#pragma once
// The few facts about started containers that late clean-up steps need once an auto-removed
// container has vanished from the host service (image, labels, address), reachable under both
// the Docker-visible ID and the host service's ID, plus the auto-remove marks that decide which
// exit path cleans up. Entries never expire; nothing is persisted.
//
// Concurrency: state guarded by a std::mutex held for short critical sections.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace keelbridge {

class ContainerInfoCache {
 public:
  struct Info {
    std::string hexId;
    std::string nativeId;
    std::string image;
    std::map<std::string, std::string> labels;
    std::optional<std::string> ip;

    bool operator==(const Info&) const = default;
  };

  static ContainerInfoCache& shared();

  void set(const std::string& hexId, const std::string& nativeId, const std::string& image,
           const std::map<std::string, std::string>& labels, const std::optional<std::string>& ip);
  // The entry stored under either ID.
  std::optional<Info> get(const std::string& id) const;
  // Removes the entry (under both IDs) and the auto-remove mark (in both directions).
  void remove(const std::string& id);
  void markAutoRemove(const std::string& hexId, const std::string& nativeId);
  // True once per mark: of two racing callers exactly one gets true.
  bool consumeAutoRemove(const std::string& id);

 private:
  void dropMarkLocked(const std::string& id);

  mutable std::mutex mu_;
  std::map<std::string, Info> store_;
  std::map<std::string, std::string> autoRemoveSibling_;
};

}  // namespace keelbridge
