#pragma once
// Runs an asynchronous operation under a time bound without cancelling it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace keelbridge::StartupHousekeeping {

using Duration = std::chrono::nanoseconds;
using SleepFn = std::function<boost::asio::awaitable<void>(Duration)>;
using Operation = std::function<boost::asio::awaitable<void>()>;

// Sleeps on the monotonic clock.
boost::asio::awaitable<void> defaultSleep(Duration duration);

// True when `operation` finished before `timeout`, false when the bound came first. The
// operation and the timer run as independent tasks on the caller's executor: cancelling the
// caller cancels neither, and after a false result the operation runs on to its end.
boost::asio::awaitable<bool> runBounded(Duration timeout, SleepFn sleep, Operation operation);
inline boost::asio::awaitable<bool> runBounded(Duration timeout, Operation operation) {
  return runBounded(timeout, defaultSleep, std::move(operation));
}

}  // namespace keelbridge::StartupHousekeeping
