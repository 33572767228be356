/*
 * Fans each event out to the subscribers through one bounded queue per stream, and ends a stream
 * whose reader lags too far. broadcast encodes the event once, queues the same shared object
 * everywhere and wakes parked readers; next takes from the queue or parks a waiter in the stream's
 * state. Locks nest in one order, the broadcaster's mutex and then a stream's, and waiters are
 * collected under the locks but resumed after their release.
 */
#include "Events/EventBroadcaster.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <optional>

#include <vector>

#include "Utilities/Server/Logging.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A subscriber's waiting next(): its handler and the executor it resumes on.
struct StreamWaiter {
  asio::any_io_executor executor;  // tracks work while the waiter is parked
  WakeHandler handler;
  StreamWaiter(asio::any_io_executor e, WakeHandler h) : executor(std::move(e)), handler(std::move(h)) {}
  StreamWaiter(StreamWaiter&&) noexcept = default;
};

// Shared by the stream object and the broadcaster's subscriber table. There is room for one
// waiter, so a stream may have only one next() pending at a time.
struct EventStream::State {
  std::uint64_t id = 0;
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<const PublishedEvent>> queue;
  std::optional<StreamWaiter> waiter;  // set while a next() waits for an event
  std::uint64_t waitCount = 0;         // tells a stale cancellation from the current wait
  bool ended = false;
  bool fellBehind = false;

  // The parked waiter, taken out. Called with `mutex` held.
  std::optional<StreamWaiter> takeWaiterLocked() {
    if (!waiter) return std::nullopt;
    std::optional<StreamWaiter> taken(std::move(*waiter));
    // Moving out of an optional leaves it engaged, so it is reset to mark that nobody waits.
    waiter.reset();
    return taken;
  }
  // Ends the stream; returns the waiter to wake. Called with `mutex` held.
  std::optional<StreamWaiter> endLocked(bool behind) {
    ended = true;
    fellBehind = fellBehind || behind;
    // Undelivered events are discarded, so the next call to next() returns null at once.
    queue.clear();
    return takeWaiterLocked();
  }
};

namespace {

// Posts the handler instead of calling it, so the reader's code does not run on the stack of the
// broadcaster or canceller. The executor is copied first because the handler is moved out of the
// waiter.
void resume(StreamWaiter waiter, boost::system::error_code ec) {
  auto executor = waiter.executor;
  asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

// Resumes many waiters with one posted function per executor: a quiet server's subscribers
// all wait when an event comes, and one hand-over per event loop costs far less than one each.
void resumeAll(std::vector<StreamWaiter>& waiters) {
  // Each pass takes the first waiter's executor and all waiters that share it. Waiters on
  // executors A, B, A need two posts: one with both A handlers, then one with B.
  while (!waiters.empty()) {
    auto executor = waiters.front().executor;
    std::vector<WakeHandler> batch;
    std::vector<StreamWaiter> rest;
    for (auto& w : waiters) {
      if (w.executor == executor) batch.push_back(std::move(w.handler));
      else rest.push_back(std::move(w));
    }
    asio::post(executor, [batch = std::move(batch)]() mutable {
      for (auto& handler : batch) std::move(handler)(boost::system::error_code{});
    });
    waiters = std::move(rest);
  }
}

// Parks the caller until an event is queued or the stream ends; operation_aborted when the
// caller is cancelled first.
struct WaitForEvent {
  std::shared_ptr<EventStream::State> state;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                 asio::execution::outstanding_work.tracked);
    WakeHandler erased(std::forward<Handler>(handler));
    auto slot = asio::get_associated_cancellation_slot(erased);
    std::unique_lock lock(state->mutex);
    // An event or the end may have arrived after next() released the lock. Without this second
    // check the reader would park beside a filled queue and sleep until another event.
    if (!state->queue.empty() || state->ended) {
      lock.unlock();
      resume(StreamWaiter(std::move(executor), std::move(erased)), {});
      return;
    }
    auto wait = ++state->waitCount;
    if (slot.is_connected()) {
      // Holds the state weakly, so a registered cancellation does not keep a finished stream
      // alive.
      slot.assign([weak = std::weak_ptr<EventStream::State>(state), wait](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto s = weak.lock();
        if (!s) return;
        auto taken = [&] {
          std::lock_guard guard(s->mutex);
          // Whoever takes the waiter first resumes it, so a handler runs once even when an event
          // and a cancellation race. A cancellation from wait 3 that fires during wait 4 sees a
          // different count and does nothing.
          return s->waitCount == wait ? s->takeWaiterLocked() : std::nullopt;
        }();
        if (taken) resume(std::move(*taken), asio::error::operation_aborted);
      });
    }
    state->waiter.emplace(std::move(executor), std::move(erased));
  }
};

}  // namespace

EventStream::EventStream(std::shared_ptr<State> state, std::weak_ptr<EventBroadcaster> owner)
    : state_(std::move(state)), owner_(std::move(owner)) {}

EventStream::~EventStream() { cancel(); }

// Returns the oldest queued event, or null once the stream has ended. Waking carries no event; the
// loop looks at the queue again under the lock, which is released before the coroutine suspends.
boost::asio::awaitable<std::shared_ptr<const PublishedEvent>> EventStream::next() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        auto event = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return event;
      }
      if (state_->ended) co_return nullptr;
    }
    WaitForEvent initiation{state_};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
  }
}

// May be called repeatedly. The stream's mutex is released before removeSubscriber takes the
// broadcaster's, since broadcast locks them in the opposite order and nesting them here could
// deadlock.
void EventStream::cancel() {
  auto waiter = [this] {
    std::lock_guard lock(state_->mutex);
    return state_->endLocked(false);
  }();
  if (waiter) resume(std::move(*waiter), {});
  if (auto owner = owner_.lock()) owner->removeSubscriber(state_->id);
}

bool EventStream::fellBehind() const {
  std::lock_guard lock(state_->mutex);
  return state_->fellBehind;
}

std::size_t EventStream::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

EventBroadcaster::EventBroadcaster() : EventBroadcaster(Options{}) {}

EventBroadcaster::EventBroadcaster(Options options) : options_(std::move(options)) {
  if (!options_.logger) options_.logger = namedLogger("keelbridge.events");
  if (!options_.now) options_.now = [] { return Clock::now(); };
  // With a limit of 0 even an empty queue would count as full, and the first event would end every
  // stream.
  if (options_.maxQueuedEvents == 0) options_.maxQueuedEvents = 1;
}

EventBroadcaster::~EventBroadcaster() = default;

std::shared_ptr<EventStream> EventBroadcaster::stream() {
  auto state = std::make_shared<EventStream::State>();
  {
    std::lock_guard lock(mutex_);
    state->id = ++nextId_;
    subscribers_.emplace(state->id, state);
  }
  // The weak pointer lets a stream outlive its broadcaster. The broadcaster must be owned by a
  // shared_ptr, or the pointer is empty and cancel cannot unregister the stream.
  return std::make_shared<EventStream>(std::move(state), weak_from_this());
}

void EventBroadcaster::broadcast(DockerEvent event) {
  auto published = std::make_shared<PublishedEvent>();
  try {
    published->line = event.json();
    published->line += '\n';
  } catch (const std::exception& error) {
    options_.logger->debug("Event not encodable, not streamed: {}", error.what());
    // The event is still queued for subscribers, with an empty line.
    published->line.clear();
  }
  published->event = std::move(event);
  const auto& e = published->event;

  std::vector<StreamWaiter> wakes;
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(mutex_);
    if (e.Type == "container" || e.Type == "image") {
      auto now = options_.now();
      // Pruning on each recorded event bounds the table; an entry exactly 60 seconds old goes.
      // Asking emittedRecently about a longer span is therefore unreliable.
      std::erase_if(recentEvents_, [&](const auto& entry) {
        return std::chrono::duration<double>(now - entry.second).count() >= 60.0;
      });
      recentEvents_[e.Actor.ID + "/" + e.Action] = now;
    }
    for (auto& [id, state] : subscribers_) {
      std::lock_guard streamLock(state->mutex);
      // A cancelled stream stays in the table until its cancel reaches removeSubscriber.
      if (state->ended) continue;
      // Checked before adding: with a limit of 2, a third event arriving while two are unread ends
      // the stream.
      if (state->queue.size() >= options_.maxQueuedEvents) {
        if (auto waiter = state->endLocked(true)) wakes.push_back(std::move(*waiter));
        // Erased after the loop, because removing the entry here would invalidate the iteration.
        dropped.push_back(id);
        continue;
      }
      state->queue.push_back(published);
      if (auto waiter = state->takeWaiterLocked()) wakes.push_back(std::move(*waiter));
    }
    for (auto id : dropped) subscribers_.erase(id);
  }
  resumeAll(wakes);
  for (auto id : dropped) {
    options_.logger->warn("Event subscriber {} fell {} events behind; ending its stream", id,
                          options_.maxQueuedEvents);
  }
}

bool EventBroadcaster::emittedRecently(const std::string& id, const std::string& action, double within) const {
  std::lock_guard lock(mutex_);
  auto it = recentEvents_.find(id + "/" + action);
  if (it == recentEvents_.end()) return false;
  // The bound is exclusive: an event 10 seconds old is not recent for a `within` of 10.
  return std::chrono::duration<double>(options_.now() - it->second).count() < within;
}

std::size_t EventBroadcaster::subscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventBroadcaster::removeSubscriber(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Does nothing when broadcast has already dropped the subscriber.
  subscribers_.erase(id);
}

}  // namespace keelbridge
