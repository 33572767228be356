/*
 * Waits for an operation up to a time limit and leaves it running when the limit passes first.
 * runBounded starts two detached tasks, a timer and a worker, which share one Once object. The
 * first to call resume puts the result in the channel, where the caller receives it. Both tasks
 * hold the object by shared_ptr, so the slower one can still finish after the caller has moved on.
 */
#include "Utilities/Server/StartupHousekeeping.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <spdlog/spdlog.h>

namespace asio = boost::asio;

namespace keelbridge::StartupHousekeeping {

asio::awaitable<void> defaultSleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// The once-guard: whichever task first finds `resumed` false decides the result.
struct Once {
  using Channel = asio::experimental::channel<void(boost::system::error_code, bool)>;
  // Room for one value lets try_send succeed before the caller has reached async_receive; without
  // it an early result would be lost.
  explicit Once(const asio::any_io_executor& ex) : channel(ex, 1), timerStrand(asio::make_strand(ex)) {}
  std::mutex lock;
  bool resumed = false;
  Channel channel;
  asio::strand<asio::any_io_executor> timerStrand;
  asio::cancellation_signal timerCancel;  // emitted only on timerStrand

  bool resume(bool value) {
    std::lock_guard guard(lock);
    if (resumed) return false;
    resumed = true;
    channel.try_send(boost::system::error_code{}, value);
    return true;
  }
};
}  // namespace

asio::awaitable<bool> runBounded(Duration timeout, SleepFn sleep, Operation operation) {
  auto ex = co_await asio::this_coro::executor;
  auto once = std::make_shared<Once>(ex);

  // Timer first, then the worker.
  asio::co_spawn(
      once->timerStrand,
      [once, sleep = std::move(sleep), timeout]() -> asio::awaitable<void> {
        try {
          co_await sleep(timeout);
        } catch (...) {
          // A failed or cancelled sleep still ends the bound.
        }
        once->resume(false);
      },
      asio::bind_cancellation_slot(once->timerCancel.slot(), asio::detached));

  asio::co_spawn(
      ex,
      [once, operation = std::move(operation)]() -> asio::awaitable<void> {
        try {
          co_await operation();
        } catch (const std::exception& e) {
          // A std::exception from the operation still leads to true below: the result says that
          // the operation ended in time, not that it succeeded.
          spdlog::error("bounded operation failed: {}", e.what());
        }
        // Only a winning worker stops the timer. With a bound of 5 s, an operation of 2 s gives
        // true and cancels the sleep, while one of 9 s finds the result already decided and emits
        // nothing.
        if (once->resume(true))
          asio::post(once->timerStrand, [once] { once->timerCancel.emit(asio::cancellation_type::all); });
      },
      asio::detached);

  // An empty slot: cancelling the caller does not cut this wait short.
  bool result = co_await once->channel.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return result;
}

}  // namespace keelbridge::StartupHousekeeping
