#pragma once
// Bounds how many container starts, stops and restarts run at once: a counting semaphore whose
// waiters are served first come, first served. Callers run their operation through withSlot(),
// which holds one slot for the operation's whole length.
//
// Concurrency: built on FifoSemaphore (a std::mutex held for short critical sections); a caller
// waiting for a slot blocks nobody. Cancelling a waiting caller (through its coroutine's
// cancellation slot) removes it from the line; its withSlot() throws
// system_error(operation_aborted) without running the body.

#include "Utilities/Server/AsyncPrimitives.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace keelbridge {

class VMLifecycleAdmission {
 public:
  explicit VMLifecycleAdmission(std::int64_t limit);

  // The lifecycle admission of the process; its limit comes from the processor count.
  static VMLifecycleAdmission& shared();
  // The limit-1 admission that container look-ups, the pre-start writing of staged files and
  // renames share.
  static VMLifecycleAdmission& preStartInjectionAdmission();

  // The one-holder gate of a container's root file system: its start holds it while preparing
  // and booting, an offline rewrite of its image while writing, so neither sees the other
  // half done. Given back when the permit goes.
  static boost::asio::awaitable<FifoSemaphore::Permit> containerGate(const std::string& containerId);

  // 2 below 8 active processors, otherwise a quarter of them (rounded down).
  static std::int64_t limitForProcessorCount(std::int64_t processors);

  std::int64_t limit() const noexcept { return semaphore_.limit(); }
  std::int64_t available() const { return semaphore_.available(); }
  std::size_t waiting() const { return semaphore_.waiting(); }

  // Runs `body` (a callable giving an awaitable) while holding one slot; the slot is given back
  // when the body returns or throws, and the body's value or error passes on unchanged.
  // With GCC 12, pass a named callable when it captures anything with a destructor: a closure
  // temporary inside a co_await expression is destroyed twice by that compiler.
  template <class Body>
  auto withSlot(Body body) -> std::invoke_result_t<Body&> {
    using Result = typename std::invoke_result_t<Body&>::value_type;
    auto permit = co_await semaphore_.acquire();
    if constexpr (std::is_void_v<Result>) {
      co_await body();
    } else {
      co_return co_await body();
    }
  }

 private:
  FifoSemaphore semaphore_;
};

}  // namespace keelbridge
