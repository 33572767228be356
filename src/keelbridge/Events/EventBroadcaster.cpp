#include "Events/EventBroadcaster.hpp"

#include <spdlog/spdlog.h>

#include <vector>

#include "Utilities/AsyncPrimitives.hpp"
#include "Utilities/Logging.hpp"

namespace keelbridge {

struct EventStream::State {
  std::uint64_t id = 0;
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<const PublishedEvent>> queue;
  std::shared_ptr<OneShotEvent> wake;  // set when a waiting next() should look again
  bool ended = false;
  bool fellBehind = false;

  // Ends the stream; returns the waiter to wake. Called with `mutex` held.
  std::shared_ptr<OneShotEvent> endLocked(bool behind) {
    ended = true;
    fellBehind = fellBehind || behind;
    queue.clear();
    return std::move(wake);
  }
};

EventStream::EventStream(std::shared_ptr<State> state, std::weak_ptr<EventBroadcaster> owner)
    : state_(std::move(state)), owner_(std::move(owner)) {}

EventStream::~EventStream() { cancel(); }

boost::asio::awaitable<std::shared_ptr<const PublishedEvent>> EventStream::next() {
  for (;;) {
    std::shared_ptr<OneShotEvent> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        auto event = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return event;
      }
      if (state_->ended) co_return nullptr;
      state_->wake = wake = std::make_shared<OneShotEvent>();
    }
    co_await wake->wait();
  }
}

void EventStream::cancel() {
  std::shared_ptr<OneShotEvent> wake;
  {
    std::lock_guard lock(state_->mutex);
    wake = state_->endLocked(false);
  }
  if (wake) wake->set();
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
  return std::make_shared<EventStream>(std::move(state), weak_from_this());
}

void EventBroadcaster::broadcast(DockerEvent event) {
  auto published = std::make_shared<PublishedEvent>();
  try {
    published->line = event.json();
    published->line += '\n';
  } catch (const std::exception& error) {
    options_.logger->debug("Event not encodable, not streamed: {}", error.what());
    published->line.clear();
  }
  published->event = std::move(event);
  const auto& e = published->event;

  std::vector<std::shared_ptr<OneShotEvent>> wakes;
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(mutex_);
    if (e.Type == "container" || e.Type == "image") {
      auto now = options_.now();
      std::erase_if(recentEvents_, [&](const auto& entry) {
        return std::chrono::duration<double>(now - entry.second).count() >= 60.0;
      });
      recentEvents_[e.Actor.ID + "/" + e.Action] = now;
    }
    for (auto& [id, state] : subscribers_) {
      std::lock_guard streamLock(state->mutex);
      if (state->ended) continue;
      if (state->queue.size() >= options_.maxQueuedEvents) {
        if (auto wake = state->endLocked(true)) wakes.push_back(std::move(wake));
        dropped.push_back(id);
        continue;
      }
      state->queue.push_back(published);
      if (state->wake) wakes.push_back(std::move(state->wake));
    }
    for (auto id : dropped) subscribers_.erase(id);
  }
  for (auto& wake : wakes) wake->set();
  for (auto id : dropped) {
    options_.logger->warn("Event subscriber {} fell {} events behind; ending its stream", id,
                          options_.maxQueuedEvents);
  }
}

bool EventBroadcaster::emittedRecently(const std::string& id, const std::string& action, double within) const {
  std::lock_guard lock(mutex_);
  auto it = recentEvents_.find(id + "/" + action);
  if (it == recentEvents_.end()) return false;
  return std::chrono::duration<double>(options_.now() - it->second).count() < within;
}

std::size_t EventBroadcaster::subscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventBroadcaster::removeSubscriber(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

}  // namespace keelbridge
