/*
 * Orders the last steps of an exec: a spawned task waits for the exit while run() awaits the end
 * of the output, and the way the output ended picks the sequence of recording, flushing and
 * closing. The exit code goes both to ExitResult and to the latch, where a time-out may win, so a
 * stall can be reported first and the real code recorded later.
 */
#include "Routes/Containers/ExecHijackCompletion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "Utilities/Server/Logging.hpp"

namespace keelbridge {

namespace asio = boost::asio;

void ExitLatch::finish(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = outcome;
  }
  // Set after outcome_ is stored, since value() dereferences it on waking, and outside the lock,
  // so a woken waiter need not contend for the mutex.
  done_.set();
}

asio::awaitable<ExitLatch::Outcome> ExitLatch::value(std::optional<std::chrono::nanoseconds> timeout) {
  if (timeout) {
    auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    // If the exit arrives just as the bound expires, finish() keeps whichever came first and that
    // one is returned.
    if (!co_await done_.waitFor(bound)) finish(Outcome::timedOut());
  } else {
    co_await done_.wait();
  }
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

namespace ExecHijackCompletion {

namespace {

// The exit wait's own result, kept apart from the latch (whose outcome may be the time-out).
struct ExitResult {
  OneShotEvent done;
  std::optional<std::int32_t> code;
};

void logFailure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    namedLogger("keelbridge.exec")->warn("[exec] completion task failed: {}", e.what());
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<void> run(Steps steps, std::chrono::nanoseconds exitStallTimeout) {
  auto executor = co_await asio::this_coro::executor;
  auto latch = std::make_shared<ExitLatch>();
  auto exit = std::make_shared<ExitResult>();
  // The task holds its own copy of the callable and shared owners of both results, so it can
  // outlive run().
  asio::co_spawn(
      executor,
      [waitForExit = steps.waitForExit, latch, exit]() -> asio::awaitable<void> {
        std::optional<std::int32_t> code;
        try {
          code = co_await waitForExit();
        } catch (...) {
        }
        exit->code = code;
        exit->done.set();
        latch->finish(ExitLatch::Outcome::resolved(code));
      },
      logFailure);

  auto awaitExit = [exit]() -> asio::awaitable<std::optional<std::int32_t>> {
    co_await exit->done.wait();
    co_return exit->code;
  };

  auto end = co_await steps.awaitOutputEnd();
  switch (end) {
    case OutputEnd::clientDisconnected: {
      co_await steps.close();
      auto code = co_await awaitExit();
      co_await steps.recordExit(code);
      break;
    }
    case OutputEnd::noOutput: {
      auto code = co_await awaitExit();
      co_await steps.recordExit(code);
      co_await steps.flush();
      co_await steps.close();
      break;
    }
    case OutputEnd::drained: {
      auto outcome = co_await latch->value(exitStallTimeout);
      if (outcome.kind == ExitLatch::Outcome::Kind::resolved) {
        co_await steps.recordExit(outcome.code);
        co_await steps.flush();
        co_await steps.close();
        break;
      }
      co_await steps.recordStall();
      co_await steps.flush();
      co_await steps.close();
      // Waits on ExitResult because the latch is already fixed as timed out; spawned so that run()
      // can return meanwhile.
      asio::co_spawn(
          executor,
          [awaitExit, recordExit = steps.recordExit]() -> asio::awaitable<void> {
            auto code = co_await awaitExit();
            co_await recordExit(code);
          },
          logFailure);
      break;
    }
  }
}

}  // namespace ExecHijackCompletion

}  // namespace keelbridge
