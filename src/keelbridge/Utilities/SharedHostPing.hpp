#pragma once
// One host health ping shared by the /_ping requests that wait for it. A request is answered
// only by a ping sent after it arrived: requests that come while a ping is out join the next
// one, which goes as soon as the current one ends. At most one ping is out at a time, so a
// burst of requests costs one host round trip per ping time, not one per request.
//
// Concurrency: the rounds are kept behind a std::mutex held for short sections. The request
// that finds no ping out sends one itself; later rounds go from a detached task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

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

 private:
  struct Round;
  struct State;
  static std::shared_ptr<Round> finish(State& state, Round& round, std::exception_ptr failure);
  static boost::asio::awaitable<std::exception_ptr> pingOnce(State& state);
  static boost::asio::awaitable<void> drive(std::shared_ptr<State> state, std::shared_ptr<Round> round);

  std::shared_ptr<State> state_;
};

}  // namespace keelbridge
