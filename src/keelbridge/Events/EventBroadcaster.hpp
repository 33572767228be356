#pragma once
// The one broadcaster of Docker events. Delivery is live only: a subscriber receives the events
// published after it subscribed, in the one global order of publication. Each subscriber has a
// bounded queue; a subscriber that falls that far behind is ended (its stream reports the end)
// and this is logged, so a stalled client cannot grow the server's memory. The broadcaster also
// remembers when each recent container or image event (actor ID and action) was published.
//
// Concurrency: thread-safe; publication and subscription are serialised by one mutex, held only
// to queue pointers. Each event is encoded once and shared by every queue. The subscribers an
// event wakes are resumed with one posted function per event loop, not one each.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Events/DockerEvent.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

// One published event with its `/events` line (JSON and a line feed; empty when the event
// could not be encoded).
struct PublishedEvent {
  DockerEvent event;
  std::string line;
};

class EventBroadcaster;

// A subscriber's end: the events published since it subscribed. Unsubscribes when destroyed.
class EventStream {
 public:
  struct State;
  EventStream(std::shared_ptr<State> state, std::weak_ptr<EventBroadcaster> owner);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The next event, waiting for one; null once the stream has ended (it fell behind, or
  // cancel() was called). Throws operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<std::shared_ptr<const PublishedEvent>> next();
  // Unsubscribes now; a waiting next() returns null.
  void cancel();
  // Whether the broadcaster ended it because its queue was full.
  bool fellBehind() const;
  // Events queued and not yet taken.
  std::size_t queued() const;

 private:
  std::shared_ptr<State> state_;
  std::weak_ptr<EventBroadcaster> owner_;
};

class EventBroadcaster : public std::enable_shared_from_this<EventBroadcaster> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t defaultMaxQueuedEvents = 4096;

  struct Options {
    std::size_t maxQueuedEvents = defaultMaxQueuedEvents;
    std::shared_ptr<spdlog::logger> logger;     // default: "keelbridge.events"
    std::function<Clock::time_point()> now;     // default: Clock::now
  };

  EventBroadcaster();
  explicit EventBroadcaster(Options options);
  ~EventBroadcaster();

  // Subscribes; events published from now on are queued for the stream. The broadcaster must
  // be owned by a shared_ptr.
  std::shared_ptr<EventStream> stream();
  // Publishes one event to every subscriber. Never fails.
  void broadcast(DockerEvent event);
  // Whether a container or image event with this actor ID and action was published less than
  // `within` seconds ago.
  bool emittedRecently(const std::string& id, const std::string& action, double within) const;

  std::size_t subscriberCount() const;

 private:
  friend class EventStream;
  void removeSubscriber(std::uint64_t id);

  Options options_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<EventStream::State>> subscribers_;
  std::map<std::string, Clock::time_point> recentEvents_;
};

struct EventBroadcasterKey {
  using Value = std::shared_ptr<EventBroadcaster>;
};

}  // namespace keelbridge
