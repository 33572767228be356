#pragma once
// The end of an exec over an upgraded connection. Two things end apart: the process exits and
// its output reaches its end (or the client leaves). When the output ended by itself the exit
// (or, after a bound, a stall) is recorded before the connection is flushed and closed; when
// the client has gone the connection is closed at once and the exit recorded whenever it comes.
//
// Concurrency: ExitLatch guards its state with a std::mutex held for short sections; it may be
// finished from any thread. run() calls every callable but waitForExit and recordExit in its
// own coroutine, one at a time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Utilities/Server/AsyncPrimitives.hpp"

namespace keelbridge {

// One-shot latch: the first of an exit result and a time-out wins; one waiter takes it.
class ExitLatch {
 public:
  struct Outcome {
    enum class Kind { resolved, timedOut };
    Kind kind = Kind::resolved;
    std::optional<std::int32_t> code;  // resolved only; none: no exit status obtained

    static Outcome resolved(std::optional<std::int32_t> code) { return {Kind::resolved, code}; }
    static Outcome timedOut() { return {Kind::timedOut, std::nullopt}; }
    bool operator==(const Outcome&) const = default;
  };

  // Fixes the outcome unless one is fixed already; wakes the waiter.
  void finish(Outcome outcome);
  // The outcome; with a bound, timedOut when nothing came within it.
  boost::asio::awaitable<Outcome> value(std::optional<std::chrono::nanoseconds> timeout);

 private:
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  OneShotEvent done_;
};

namespace ExecHijackCompletion {

enum class OutputEnd { drained, clientDisconnected, noOutput };

struct Steps {
  // Waits for the exit; none when no status can be had. Never throws; may outlive run().
  std::function<boost::asio::awaitable<std::optional<std::int32_t>>()> waitForExit;
  // Forwards the output and tells how that ended.
  std::function<boost::asio::awaitable<OutputEnd>()> awaitOutputEnd;
  // Records the final result; may run after run() has returned.
  std::function<boost::asio::awaitable<void>(std::optional<std::int32_t>)> recordExit;
  // The output ended but the exit did not come within the bound.
  std::function<boost::asio::awaitable<void>()> recordStall;
  // Completes once everything written to the client so far is on its way.
  std::function<boost::asio::awaitable<void>()> flush;
  std::function<boost::asio::awaitable<void>()> close;
};

// The completion sequence (see the file comment); recordExit runs exactly once after the exit.
boost::asio::awaitable<void> run(Steps steps, std::chrono::nanoseconds exitStallTimeout);

}  // namespace ExecHijackCompletion

}  // namespace keelbridge
