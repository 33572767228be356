#pragma once
// The runtime's supervisor thread: one epoll loop that watches process exits
// (pidfds), moves stdio bytes and runs short timers. Watches are added,
// changed and removed on the loop thread only; other threads post work to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

class Watch {
 public:
  virtual ~Watch() = default;
  virtual void onReady(std::uint32_t events) = 0;
};

class Supervisor {
 public:
  Supervisor();
  ~Supervisor();  // stops the loop; posted work that has not run is dropped
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void post(std::function<void()> work);
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Loop thread only.
  void add(int fd, std::uint32_t events, Watch* watch);
  void modify(int fd, std::uint32_t events, Watch* watch);
  void remove(int fd);
  void after(std::chrono::milliseconds delay, std::function<void()> work);
  // Holds a watch alive until drop(); dropped watches are released after the
  // current round of events, so a pending event never reaches a freed watch.
  void keep(std::shared_ptr<Watch> watch);
  void drop(Watch* watch);

 private:
  void run();
  template <class F>
  void guarded(F&& work);

  Fd epoll_;
  Fd wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  bool stopping_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::unordered_map<Watch*, std::shared_ptr<Watch>> kept_;
  std::vector<std::shared_ptr<Watch>> dropped_;
  std::thread thread_;
};

}  // namespace hostservice::runtime::detail
