#include "Utilities/Server/AsyncPrimitives.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

namespace keelbridge {

namespace asio = boost::asio;
using boost::system::error_code;

namespace async_detail {

using Handler = asio::any_completion_handler<void(error_code)>;

// any_completion_handler (Boost 1.81) has a catch-all constructor that also takes lvalues of
// itself, and its move assignment goes through it and recurses. Handlers are therefore only
// ever move-constructed: waiters live in a std::list and leave it by splicing.
struct Waiter {
  std::uint64_t id = 0;
  Handler handler;
  // Keeps the waiter's execution context running while it is queued.
  asio::any_io_executor work;

  Waiter(std::uint64_t i, Handler h, asio::any_io_executor w) : id(i), handler(std::move(h)), work(std::move(w)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
};

struct Resume {
  Handler handler;
  asio::any_io_executor work;
  error_code ec;

  Resume(Handler h, asio::any_io_executor w, error_code e) : handler(std::move(h)), work(std::move(w)), ec(e) {}
  Resume(Resume&&) noexcept = default;
  Resume(const Resume&) = delete;
  void operator()() { std::move(handler)(ec); }
};

struct WaitQueue {
  mutable std::mutex mu;
  std::list<Waiter> waiters;
  std::uint64_t nextId = 1;
  bool set = false;             // OneShotEvent
  std::int64_t available = 0;   // FifoSemaphore
};

namespace {

// Resumes a waiter on its own executor, outside any lock.
void completeLater(Waiter waiter, error_code ec) {
  auto ex = waiter.work;
  asio::post(ex, Resume(std::move(waiter.handler), std::move(waiter.work), ec));
}

// Installed in a waiter's cancellation slot: takes the waiter out of the line, if it is still
// there, and fails it. A waiter already handed its wake-up is left alone.
struct CancelWaiter {
  std::weak_ptr<WaitQueue> queue;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto q = queue.lock();
    if (!q) return;
    std::list<Waiter> taken;
    {
      std::lock_guard lock(q->mu);
      auto it = std::find_if(q->waiters.begin(), q->waiters.end(),
                             [&](const Waiter& w) { return w.id == id; });
      if (it == q->waiters.end()) return;
      taken.splice(taken.end(), q->waiters, it);
    }
    completeLater(std::move(taken.front()), asio::error::operation_aborted);
  }
};

template <class TryTake>
struct Initiation {
  std::shared_ptr<WaitQueue> queue;
  TryTake tryTake;

  template <class H>
  void operator()(H&& handler) {
    auto work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                             asio::execution::outstanding_work.tracked);
    // Type erasure puts a forwarding state into the handler's slot; ours goes into the slot
    // of the erased handler.
    Handler erased(std::forward<H>(handler));
    auto slot = asio::get_associated_cancellation_slot(erased);
    std::unique_lock lock(queue->mu);
    if (tryTake(*queue)) {
      lock.unlock();
      completeLater(Waiter(0, std::move(erased), std::move(work)), {});
      return;
    }
    const auto id = queue->nextId++;
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{queue, id});
    queue->waiters.emplace_back(id, std::move(erased), std::move(work));
  }
};

template <class TryTake>
asio::awaitable<void> waitOn(std::shared_ptr<WaitQueue> queue, TryTake tryTake) {
  {
    std::lock_guard lock(queue->mu);
    if (tryTake(*queue)) co_return;
  }
  // A named initiation: GCC 12 can destroy a braced temporary inside co_await twice.
  Initiation<TryTake> initiation{queue, tryTake};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

[[noreturn]] void throwAborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> throwIfCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throwAborted();
}

// Fails every queued waiter; used when the primitive goes away with callers still waiting.
void abortAll(WaitQueue& q) {
  std::list<Waiter> taken;
  {
    std::lock_guard lock(q.mu);
    taken.swap(q.waiters);
  }
  for (auto& w : taken) completeLater(std::move(w), asio::error::operation_aborted);
}

}  // namespace
}  // namespace async_detail

using async_detail::WaitQueue;

// ---- OneShotEvent ----

OneShotEvent::OneShotEvent() : queue_(std::make_shared<WaitQueue>()) {}

OneShotEvent::~OneShotEvent() { async_detail::abortAll(*queue_); }

void OneShotEvent::set() {
  std::list<async_detail::Waiter> taken;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->set) return;
    queue_->set = true;
    taken.swap(queue_->waiters);
  }
  for (auto& w : taken) async_detail::completeLater(std::move(w), {});
}

bool OneShotEvent::isSet() const {
  std::lock_guard lock(queue_->mu);
  return queue_->set;
}

asio::awaitable<void> OneShotEvent::wait() {
  co_await async_detail::throwIfCancelled();
  co_await async_detail::waitOn(queue_, [](WaitQueue& q) { return q.set; });
}

asio::awaitable<bool> OneShotEvent::waitFor(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (isSet()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The timer reports its cancellation instead of throwing it: no exception when the event wins.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto winner = co_await (wait() || std::move(expiry));
  if (winner.index() == 1 && std::get<0>(std::get<1>(winner)) == asio::error::operation_aborted) async_detail::throwAborted();
  co_return winner.index() == 0;
}

// ---- FifoSemaphore ----

FifoSemaphore::FifoSemaphore(std::int64_t permits) : limit_(permits), queue_(std::make_shared<WaitQueue>()) {
  queue_->available = permits;
}

FifoSemaphore::~FifoSemaphore() { async_detail::abortAll(*queue_); }

asio::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
  co_await async_detail::throwIfCancelled();
  co_await async_detail::waitOn(queue_, [](WaitQueue& q) {
    if (q.available > 0 && q.waiters.empty()) {
      --q.available;
      return true;
    }
    return false;
  });
  Permit permit(queue_);
  // Cancelled after the permit was handed over: pass it on rather than lose it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    permit.release();
    async_detail::throwAborted();
  }
  co_return permit;
}

FifoSemaphore::Permit FifoSemaphore::tryAcquire() {
  std::lock_guard lock(queue_->mu);
  if (queue_->available > 0 && queue_->waiters.empty()) {
    --queue_->available;
    return Permit(queue_);
  }
  return Permit();
}

std::int64_t FifoSemaphore::available() const {
  std::lock_guard lock(queue_->mu);
  return queue_->available;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(queue_->mu);
  return queue_->waiters.size();
}

FifoSemaphore::Permit::Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)) {}

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

FifoSemaphore::Permit::~Permit() { release(); }

void FifoSemaphore::Permit::release() noexcept {
  auto q = std::move(queue_);
  if (!q) return;
  std::list<async_detail::Waiter> next;
  {
    std::lock_guard lock(q->mu);
    if (q->waiters.empty()) {
      ++q->available;
      return;
    }
    next.splice(next.end(), q->waiters, q->waiters.begin());
  }
  async_detail::completeLater(std::move(next.front()), {});
}

namespace {

asio::awaitable<void> keepFailure(asio::awaitable<void> task, std::exception_ptr& failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

asio::awaitable<void> runBothToTheEnd(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr firstFailure, secondFailure;
  auto a = keepFailure(std::move(first), firstFailure);
  auto b = keepFailure(std::move(second), secondFailure);
  auto both = std::move(a) && std::move(b);
  co_await std::move(both);
  if (firstFailure) std::rethrow_exception(firstFailure);
  if (secondFailure) std::rethrow_exception(secondFailure);
}

asio::awaitable<void> runAllToTheEnd(std::vector<asio::awaitable<void>> tasks) {
  // Split in halves that run side by side, down to single tasks: every task starts at once.
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  auto middle = tasks.begin() + static_cast<std::ptrdiff_t>(tasks.size() / 2);
  std::vector<asio::awaitable<void>> left(std::make_move_iterator(tasks.begin()), std::make_move_iterator(middle));
  std::vector<asio::awaitable<void>> right(std::make_move_iterator(middle), std::make_move_iterator(tasks.end()));
  auto first = runAllToTheEnd(std::move(left));
  auto second = runAllToTheEnd(std::move(right));
  co_await runBothToTheEnd(std::move(first), std::move(second));
}

}  // namespace keelbridge
