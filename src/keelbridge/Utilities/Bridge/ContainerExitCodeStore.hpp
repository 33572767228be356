#pragma once
// Exit code and finish time of each container's last recorded run, keyed by the host service's
// container ID; callers can wait for a code that has not arrived yet. -1 means that no exit
// status could be obtained.
//
// Concurrency: state guarded by a std::mutex held for short critical sections; waiters sleep on
// a OneShotEvent outside the lock, so a set() and a waitForCode() can never miss each other.

#include <boost/asio/awaitable.hpp>

#include <hostservice/Container.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace keelbridge {

class ContainerExitCodeStore {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct LastRun {
    std::int32_t code = 0;
    std::optional<TimePoint> finishedAt;
  };

  // The process-wide store, created on first use.
  static ContainerExitCodeStore& shared();

  // Records the code and time (replacing earlier ones) and wakes every caller waiting for this
  // container, in arrival order.
  void set(const std::string& id, std::int32_t code, TimePoint finishedAt);
  std::optional<std::int32_t> get(const std::string& id) const;
  std::optional<TimePoint> finishedAt(const std::string& id) const;
  // Records a code learnt from the host service's record of a run that ended while no one here
  // watched it, unless a code is recorded already; wakes waiters as set() does.
  void seed(const std::string& id, std::int32_t code, std::optional<TimePoint> finishedAt);
  // The run recorded under the container's host-service ID, else the host service's record of
  // its last run; none when neither knows one.
  std::optional<LastRun> lastRun(const hostservice::ContainerSnapshot& container) const;
  // Forgets the code and time; callers already waiting go on waiting for the next set().
  void remove(const std::string& id);
  // The recorded code at once, else the code of the next set() for this container.
  boost::asio::awaitable<std::int32_t> waitForCode(const std::string& id);

 private:
  struct Waiters;
  void record(const std::string& id, std::int32_t code, std::optional<TimePoint> finishedAt, bool replace);

  mutable std::mutex mu_;
  std::map<std::string, std::int32_t> codes_;
  std::map<std::string, TimePoint> finishedDates_;
  std::map<std::string, std::shared_ptr<Waiters>> waiters_;
};

}  // namespace keelbridge
