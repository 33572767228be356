#pragma once
// One host health ping shared by the /_ping requests that wait for it. A request is answered
// only by a ping sent after it arrived: requests that come while a ping is out join the next
// one, which goes as soon as the current one ends. At most one ping per event loop is out at a
// time, and a ping goes only after the handlers already queued on its loop have run, so the
// requests read in one pass of the loop share it: a burst costs one host round trip per ping
// time and loop, not one per request.
//
// Concurrency: each event loop (an io_context run by one thread) keeps its own rounds, touched
// only on that loop: a round's ping, its reply and all its waiters stay on one thread, with no
// lock and no wake-up of another loop. A driver task on the loop sends the rounds while anyone
// waits. A caller on any other executor sends a ping of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace keelbridge {

class SharedHostPing {
 public:
  // `ping` makes one host ping and throws its failure; it must end by its own bound.
  explicit SharedHostPing(std::function<boost::asio::awaitable<void>()> ping);

  // Completes when a ping sent after this call has answered; throws that ping's failure, or
  // std::runtime_error when none answered within `timeout`.
  boost::asio::awaitable<void> ping(std::chrono::milliseconds timeout);

  // Pings sent so far (for tests and diagnostics).
  std::uint64_t pingsSent() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace keelbridge
