/*
 * Checks how broadcast events reach subscribers and how long recent ones are remembered. stream()
 * registers a subscriber with its own queue, broadcast() adds to each queue, and next() takes from
 * it or yields null once the stream has ended. Separately, emittedRecently() answers from a record
 * of past events that is measured against a replaceable clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../Http/TestSupport.hpp"
#include "Events/EventBroadcaster.hpp"

using namespace keelbridge;
using kbtest::runAwaitable;

namespace {

DockerEvent containerEvent(const std::string& id, const std::string& action) {
  return DockerEvent::simpleEvent(id, "container", action, "alpine", "");
}

// Collects "id/action" strings until `count` have arrived or the stream ends. On a live stream it
// waits for the missing events, so a caller must not ask for more than will be sent.
std::vector<std::string> drain(EventStream& stream, std::size_t count) {
  return runAwaitable([&]() -> Http::awaitable<std::vector<std::string>> {
    std::vector<std::string> actions;
    while (actions.size() < count) {
      auto event = co_await stream.next();
      if (!event) break;
      actions.push_back(event->event.Actor.ID + "/" + event->event.Action);
    }
    co_return actions;
  }());
}

// Time moves only through advance(), so the window limits can be tested exactly and without
// sleeping.
struct FakeClock {
  EventBroadcaster::Clock::time_point now{};
  void advance(double seconds) {
    now += std::chrono::duration_cast<EventBroadcaster::Clock::duration>(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

// Stream `a` misses "early" and `b` also misses "x/create", since both were sent before they
// subscribed. Destroying a stream and cancelling it both unsubscribe.
TEST(EventBroadcaster, DeliversOnlyEventsAfterSubscribingInOrder) {
  auto broadcaster = std::make_shared<EventBroadcaster>();
  broadcaster->broadcast(containerEvent("early", "create"));
  auto a = broadcaster->stream();
  broadcaster->broadcast(containerEvent("x", "create"));
  auto b = broadcaster->stream();
  broadcaster->broadcast(containerEvent("x", "start"));
  EXPECT_EQ(drain(*a, 2), (std::vector<std::string>{"x/create", "x/start"}));
  EXPECT_EQ(drain(*b, 1), (std::vector<std::string>{"x/start"}));
  EXPECT_EQ(a->queued(), 0u);
  EXPECT_EQ(broadcaster->subscriberCount(), 2u);
  a.reset();
  EXPECT_EQ(broadcaster->subscriberCount(), 1u);
  b->cancel();
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);
  EXPECT_EQ(runAwaitable(b->next()), nullptr);
}

// With a limit of three, `fast` is emptied after each of the ten events and stays subscribed,
// while `slow` is never read and overflows. It loses its queued events as well, so next() yields
// null at once.
TEST(EventBroadcaster, SubscriberThatFallsBehindIsEndedOthersKeepGoing) {
  EventBroadcaster::Options options;
  options.maxQueuedEvents = 3;
  auto broadcaster = std::make_shared<EventBroadcaster>(options);
  auto slow = broadcaster->stream();
  auto fast = broadcaster->stream();
  for (int i = 0; i < 10; ++i) {
    broadcaster->broadcast(containerEvent("c" + std::to_string(i), "start"));
    EXPECT_EQ(drain(*fast, 1).size(), 1u);
  }
  EXPECT_TRUE(slow->fellBehind());
  EXPECT_EQ(slow->queued(), 0u);  // its queue is freed at once
  EXPECT_EQ(runAwaitable(slow->next()), nullptr);
  EXPECT_FALSE(fast->fellBehind());
  EXPECT_EQ(broadcaster->subscriberCount(), 1u);
}

TEST(EventBroadcaster, RecentEventsWindowAndPruning) {
  auto clock = std::make_shared<FakeClock>();
  EventBroadcaster::Options options;
  // The lambda shares ownership of the clock, so it stays alive for the broadcaster and later
  // advances are visible to it.
  options.now = [clock] { return clock->now; };
  auto broadcaster = std::make_shared<EventBroadcaster>(options);

  broadcaster->broadcast(containerEvent("X", "start"));
  clock->advance(59);
  broadcaster->broadcast(containerEvent("X", "start"));  // refreshes the entry
  // 11.9 s after the refresh lies within the 12 s window; counted from the first event it would be
  // 70.9 s. The further 0.2 s below makes it 12.1 s and ends the match.
  clock->advance(11.9);
  EXPECT_TRUE(broadcaster->emittedRecently("X", "start", 12));
  EXPECT_FALSE(broadcaster->emittedRecently("X", "die", 12));
  clock->advance(0.2);
  EXPECT_FALSE(broadcaster->emittedRecently("X", "start", 12));

  // Only container and image events are remembered and prune old entries.
  broadcaster->broadcast(DockerEvent::make("net", "network", "create", {}));
  EXPECT_FALSE(broadcaster->emittedRecently("net", "create", 12));
  // The entry for X is now 73.1 s old. The 1000 s window would still match it, so the checks below
  // show whether it was deleted: the volume event leaves it, the image event prunes it.
  clock->advance(61);
  broadcaster->broadcast(DockerEvent::make("vol", "volume", "create", {}));
  EXPECT_TRUE(broadcaster->emittedRecently("X", "start", 1000));
  broadcaster->broadcast(DockerEvent::make("sha256:1", "image", "delete", {}));
  EXPECT_FALSE(broadcaster->emittedRecently("X", "start", 1000));
  EXPECT_TRUE(broadcaster->emittedRecently("sha256:1", "delete", 1));
}

TEST(EventBroadcaster, WaitingSubscriberWakesForPublishersOnOtherThreads) {
  auto broadcaster = std::make_shared<EventBroadcaster>();
  auto stream = broadcaster->stream();
  constexpr int perThread = 500;
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&, t] {
      // The ID names the publisher and the action carries its sequence number, so the order can be
      // checked from the text alone.
      for (int i = 0; i < perThread; ++i) broadcaster->broadcast(containerEvent(std::to_string(t), std::to_string(i)));
    });
  }
  // Reads while the publishers are still running. If the stream ended early, drain would return
  // fewer entries and the size check would fail.
  auto received = drain(*stream, 4 * perThread);
  for (auto& thread : publishers) thread.join();
  ASSERT_EQ(received.size(), 4u * perThread);
  // Each publisher's events arrive in its own order.
  std::map<std::string, int> last;
  for (const auto& entry : received) {
    auto slash = entry.find('/');
    std::string who = entry.substr(0, slash);
    int n = std::stoi(entry.substr(slash + 1));
    // A publisher's first entry has nothing to compare with. After that the numbers must rise by
    // exactly one, so a gap, a repeat or a swap fails.
    if (last.contains(who)) EXPECT_EQ(n, last[who] + 1);
    last[who] = n;
  }
}
