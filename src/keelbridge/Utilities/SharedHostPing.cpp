#include "Utilities/SharedHostPing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>
#include <string>

#include "Utilities/AsyncPrimitives.hpp"

namespace keelbridge {

struct SharedHostPing::Round {
  OneShotEvent done;
  std::exception_ptr failure;  // written before `done` is set
};

struct SharedHostPing::State {
  std::function<boost::asio::awaitable<void>()> ping;
  std::mutex mutex;
  std::shared_ptr<Round> next;  // the round newcomers join; sent when the current one ends
  bool pingOut = false;
  std::uint64_t sent = 0;
};

SharedHostPing::SharedHostPing(std::function<boost::asio::awaitable<void>()> ping)
    : state_(std::make_shared<State>()) {
  state_->ping = std::move(ping);
}

std::uint64_t SharedHostPing::pingsSent() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

// Ends `round` with the outcome of its ping: wakes its callers, and gives the round that
// waits to go next (counted as sent), or none when nobody joined meanwhile.
std::shared_ptr<SharedHostPing::Round> SharedHostPing::finish(State& state, Round& round,
                                                             std::exception_ptr failure) {
  round.failure = failure;
  round.done.set();
  std::lock_guard lock(state.mutex);
  auto next = std::exchange(state.next, nullptr);
  if (next) ++state.sent;
  else state.pingOut = false;
  return next;
}

boost::asio::awaitable<std::exception_ptr> SharedHostPing::pingOnce(State& state) {
  try {
    co_await state.ping();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

boost::asio::awaitable<void> SharedHostPing::drive(std::shared_ptr<State> state, std::shared_ptr<Round> round) {
  while (round) round = finish(*state, *round, co_await pingOnce(*state));
}

boost::asio::awaitable<void> SharedHostPing::ping(std::chrono::milliseconds timeout) {
  std::shared_ptr<Round> round;
  bool send = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->next) state_->next = std::make_shared<Round>();
    round = state_->next;
    if (!state_->pingOut) {
      state_->pingOut = true;
      state_->next = nullptr;
      ++state_->sent;
      send = true;
    }
  }
  if (send) {
    // The caller that finds no ping out sends one itself (it ends by its own bound); the
    // requests that joined meanwhile get the next round from a detached driver.
    if (auto next = finish(*state_, *round, co_await pingOnce(*state_)))
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drive(state_, next), boost::asio::detached);
  } else if (!co_await round->done.waitFor(timeout)) {
    throw std::runtime_error("The host container service did not answer the health ping within " +
                             std::to_string(timeout.count()) + " ms");
  }
  if (round->failure) std::rethrow_exception(round->failure);
}

}  // namespace keelbridge
