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

boost::asio::awaitable<void> SharedHostPing::drive(std::shared_ptr<State> state, std::shared_ptr<Round> round) {
  while (round) {
    try {
      co_await state->ping();
    } catch (...) {
      round->failure = std::current_exception();
    }
    round->done.set();
    std::lock_guard lock(state->mutex);
    round = std::exchange(state->next, nullptr);
    if (round) ++state->sent;
    else state->pingOut = false;
  }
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
  if (send) boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drive(state_, round), boost::asio::detached);
  if (!co_await round->done.waitFor(timeout))
    throw std::runtime_error("The host container service did not answer the health ping within " +
                             std::to_string(timeout.count()) + " ms");
  if (round->failure) std::rethrow_exception(round->failure);
}

}  // namespace keelbridge
