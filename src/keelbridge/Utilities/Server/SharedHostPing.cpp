#include "Utilities/Server/SharedHostPing.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace keelbridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct SharedHostPing::Shared {
  std::function<asio::awaitable<void>()> ping;
  std::atomic<std::uint64_t> sent{0};
  std::uint64_t key = 0;  // names this ping's rounds on every loop

  // The ping's failure, or null.
  asio::awaitable<std::exception_ptr> pingOnce() {
    sent.fetch_add(1, std::memory_order_relaxed);
    try {
      co_await ping();
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  }
};

namespace {

// The waiter's outcome: timed out, or the round's failure (null when the ping answered).
using Wake = asio::any_completion_handler<void(bool timedOut, std::exception_ptr failure)>;

// any_completion_handler (Boost 1.81) must only be move-constructed, never move-assigned:
// waiters live in a std::list and leave it by splicing.
struct Waiter {
  Clock::time_point deadline;
  Wake wake;
  Waiter(Clock::time_point d, Wake w) : deadline(d), wake(std::move(w)) {}
};

// On the waiter's loop, which the armed timer keeps running while anyone waits.
void resume(asio::io_context& context, Waiter& waiter, bool timedOut, std::exception_ptr failure) {
  asio::post(context, [wake = std::move(waiter.wake), timedOut, failure]() mutable {
    std::move(wake)(timedOut, failure);
  });
}

// The rounds of one ping on one loop; used on that loop's thread only.
struct LoopRounds : std::enable_shared_from_this<LoopRounds> {
  LoopRounds(asio::io_context& context, std::shared_ptr<SharedHostPing::Shared> s)
      : shared(std::move(s)), context(context), timer(context) {}
  ~LoopRounds() {
    // Waiters' frames go here, not with the loop's queue.
    out.clear();
    next.clear();
  }

  std::shared_ptr<SharedHostPing::Shared> shared;
  asio::io_context& context;
  bool driving = false;         // a driver sends this loop's rounds
  std::list<Waiter> out;        // waiters of the ping that is out
  std::list<Waiter> next;       // newcomers join; sent when no ping is out
  asio::steady_timer timer;     // at the earliest waiter's deadline
  Clock::time_point armedFor = Clock::time_point::max();

  void join(Wake wake, Clock::time_point deadline) {
    next.emplace_back(deadline, std::move(wake));
    arm(deadline);
    if (!driving) {
      driving = true;
      asio::co_spawn(context, drive(shared_from_this()), asio::detached);
    }
  }

  void arm(Clock::time_point deadline) {
    if (deadline >= armedFor) return;
    armedFor = deadline;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->expire();
    });
  }

  // Fails the waiters whose time ran out; waits for the next deadline.
  void expire() {
    armedFor = Clock::time_point::max();
    auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    std::list<Waiter> late;
    for (auto* waiters : {&out, &next}) {
      for (auto it = waiters->begin(); it != waiters->end();) {
        auto here = it++;
        if (here->deadline <= now) late.splice(late.end(), *waiters, here);
        else earliest = std::min(earliest, here->deadline);
      }
    }
    for (auto& waiter : late) resume(context, waiter, true, nullptr);
    if (earliest != Clock::time_point::max()) arm(earliest);
  }

  // Sends a round while anyone waits for one. Each round goes after the handlers already
  // queued on the loop have run, so that the requests read in one pass share its ping.
  static asio::awaitable<void> drive(std::shared_ptr<LoopRounds> self) {
    for (;;) {
      co_await asio::post(self->context, asio::use_awaitable);
      if (self->next.empty()) break;
      self->out.splice(self->out.end(), self->next);
      auto failure = co_await self->shared->pingOnce();
      for (auto& waiter : self->out) resume(self->context, waiter, false, failure);
      self->out.clear();
    }
    self->driving = false;
    if (self->armedFor != Clock::time_point::max()) {
      self->armedFor = Clock::time_point::max();
      self->timer.cancel();
    }
  }
};

// Every ping's rounds on one event loop; they go with the loop.
class LoopRoundsService : public asio::execution_context::service {
 public:
  using key_type = LoopRoundsService;
  static inline asio::execution_context::id id;
  explicit LoopRoundsService(asio::execution_context& context) : service(context) {}

  LoopRounds& get(asio::io_context& context, const std::shared_ptr<SharedHostPing::Shared>& shared) {
    auto& rounds = rounds_[shared->key];
    if (!rounds) rounds = std::make_shared<LoopRounds>(context, shared);
    return *rounds;
  }

 private:
  void shutdown() override { rounds_.clear(); }

  std::unordered_map<std::uint64_t, std::shared_ptr<LoopRounds>> rounds_;
};

std::atomic<std::uint64_t> lastKey{0};

}  // namespace

SharedHostPing::SharedHostPing(std::function<asio::awaitable<void>()> ping) : shared_(std::make_shared<Shared>()) {
  shared_->ping = std::move(ping);
  shared_->key = ++lastKey;
}

std::uint64_t SharedHostPing::pingsSent() const { return shared_->sent.load(std::memory_order_relaxed); }

asio::awaitable<void> SharedHostPing::ping(std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto* loop = executor.target<asio::io_context::executor_type>();
  if (!loop) {
    if (auto failure = co_await shared_->pingOnce()) std::rethrow_exception(failure);
    co_return;
  }
  auto& context = loop->context();
  auto& rounds = asio::use_service<LoopRoundsService>(context).get(context, shared_);
  auto deadline = Clock::now() + timeout;
  auto initiate = [&rounds, deadline](auto handler) { rounds.join(Wake(std::move(handler)), deadline); };
  auto [timedOut, failure] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool, std::exception_ptr)>(
      initiate, asio::use_awaitable);
  if (timedOut)
    throw std::runtime_error("The host container service did not answer the health ping within " +
                             std::to_string(timeout.count()) + " ms");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace keelbridge
