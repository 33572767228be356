#pragma once
// The host's own DNS resolvers (from /etc/resolv.conf), read once or followed as they change.
//
// Concurrency: the watcher reports from the starting thread once and then from its own thread,
// one report at a time; `onChange` must be callable from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DNS/DNSUpstream.hpp"

namespace keelbridge {

struct SystemDNSResolvers {
  static constexpr const char* resolvConfPath = "/etc/resolv.conf";

  // The host's usable resolvers, possibly none; never fails.
  static std::vector<DNSUpstream> current(const std::string& path = resolvConfPath);
  // The usable resolvers of the "nameserver" lines of a resolv.conf text, in file order.
  static std::vector<DNSUpstream> resolvers(std::string_view resolvConf);
  // Parsable addresses, first occurrence of each host and port only.
  static std::vector<DNSUpstream> usable(const std::vector<std::string>& texts);
};

class SystemDNSResolverWatcher {
 public:
  using OnChange = std::function<void(const std::vector<DNSUpstream>&)>;

  explicit SystemDNSResolverWatcher(OnChange onChange, std::string path = SystemDNSResolvers::resolvConfPath);
  ~SystemDNSResolverWatcher();
  SystemDNSResolverWatcher(const SystemDNSResolverWatcher&) = delete;
  SystemDNSResolverWatcher& operator=(const SystemDNSResolverWatcher&) = delete;

  // Reports once at once, then on every change of the file; a second start does nothing.
  void start();
  // Ends watching; a report already running has finished when it returns.
  void stop();

 private:
  void watch(int inotifyFd, int stopFd);

  OnChange onChange_;
  std::string path_;
  std::mutex lock_;
  std::thread thread_;
  int stopFd_ = -1;
};

struct SystemDNSResolverWatcherKey {
  using Value = std::shared_ptr<SystemDNSResolverWatcher>;
};

}  // namespace keelbridge
