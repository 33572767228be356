#pragma once
// Process-wide table of live process handles, keyed by a container's host-service ID (the main
// process of a container started under an attach connection) or an exec instance's ID. The
// attach and exec paths fill it; the resize routes read it.
//
// Concurrency: state guarded by a std::mutex held for short critical sections.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <hostservice/Client.hpp>

namespace keelbridge {

class ProcessRegistry {
 public:
  using Process = std::shared_ptr<hostservice::ClientProcess>;

  static ProcessRegistry& shared();

  // Stores the handle under the key, replacing an older one.
  void set(const std::string& id, Process process);
  // The handle under the key, or null.
  Process get(const std::string& id) const;
  // Drops the key; nothing happens when it is absent.
  void remove(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Process> processes_;
};

}  // namespace keelbridge
