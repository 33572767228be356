#pragma once
// The exec instances of the server process: each one's configuration, whether its one start
// has been claimed, and its exit code once recorded. Memory only. Instances stay until their
// container is removed (forgetContainer) or the process ends.
//
// Concurrency: state guarded by a std::mutex held for short critical sections.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace keelbridge {

class ExecManager {
 public:
  struct ExecConfig {
    std::string containerId;  // the reference as the client wrote it at create
    std::string nativeId;     // the container's host-service ID it resolved to
    std::vector<std::string> cmd;
    bool attachStdin = false;
    bool attachStdout = true;
    bool attachStderr = true;
    bool tty = false;
    bool detach = false;
    std::vector<std::string> env;
    std::optional<std::string> user;
    std::optional<std::string> workingDir;
  };

  static ExecManager& shared();

  // Stores the configuration under a new ID (upper-case UUID text) and gives the ID.
  std::string create(ExecConfig config);
  std::optional<ExecConfig> get(const std::string& id) const;
  void remove(const std::string& id);
  // Claims the one start: false for an unknown ID or one already started.
  bool markStarted(const std::string& id);
  // Started and no exit code recorded.
  bool isRunning(const std::string& id) const;
  void setExitCode(const std::string& id, std::int32_t code);
  std::optional<std::int32_t> exitCode(const std::string& id) const;
  // Polls for a recorded code every `poll` until `timeout` has passed; none at the deadline.
  boost::asio::awaitable<std::optional<std::int32_t>> waitForExitCode(const std::string& id,
                                                                     std::chrono::nanoseconds timeout,
                                                                     std::chrono::nanoseconds poll);
  // Forgets every instance whose container is not among `liveNativeIds`, except those still
  // running; gives how many went.
  std::size_t retainContainers(const std::set<std::string>& liveNativeIds);
  // Forgets every instance of a removed container (its host-service ID); gives how many went.
  std::size_t forgetContainer(const std::string& nativeId);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExecConfig> storage_;
  std::map<std::string, std::int32_t> exitCodes_;
  std::set<std::string> startedIds_;
};

}  // namespace keelbridge
