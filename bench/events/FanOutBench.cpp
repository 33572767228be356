// One publisher hands 10,000 events to 100 subscribers, each draining its stream in its own
// coroutine on a pool of event loops; the time runs until every subscriber has every event.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <latch>
#include <thread>

#include "Events/EventBroadcaster.hpp"

using namespace keelbridge;

namespace {

// Four threads running one event loop for the length of a benchmark.
struct LoopPool {
  // Declaration order matters: the guard is built from the context, and both exist before the
  // constructor body starts the threads. Without the guard, run() could find no work and return
  // before the first coroutine is spawned.
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(context);
  std::vector<std::thread> loops;

  LoopPool() {
    for (int i = 0; i < 4; ++i) loops.emplace_back([this] { context.run(); });
  }
  // stop() makes run() return even if handlers are still queued. The joins must finish before the
  // members go, since destroying a joinable std::thread terminates the program and the threads use
  // the context.
  ~LoopPool() {
    guard.reset();
    context.stop();
    for (auto& loop : loops) loop.join();
  }
};

}  // namespace

static void BM_FanOut(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int events = static_cast<int>(state.range(1));
  // The pool lives across all iterations, so starting threads is not part of the measured time.
  LoopPool pool;
  auto& context = pool.context;

  for (auto _ : state) {
    EventBroadcaster::Options options;
    // The publisher does not wait for anyone, so a subscriber that has not started yet may have
    // all events queued. For 10,000 events the limit is 10,001, one more than can pile up.
    options.maxQueuedEvents = static_cast<std::size_t>(events) + 1;
    auto broadcaster = std::make_shared<EventBroadcaster>(options);
    std::latch done(subscribers);
    for (int s = 0; s < subscribers; ++s) {
      // The stream is taken on the publishing thread before the first broadcast, not inside the
      // coroutine, which may start much later.
      auto stream = broadcaster->stream();
      boost::asio::co_spawn(
          context,
          [stream, events, &done]() -> boost::asio::awaitable<void> {
            std::size_t bytes = 0;
            for (int n = 0; n < events; ++n) {
              auto event = co_await stream->next();
              // An empty result ends the loop early but still reaches count_down(), so the
              // publisher's wait is released.
              if (!event) break;
              bytes += event->line.size();
            }
            benchmark::DoNotOptimize(bytes);
            done.count_down();
          },
          boost::asio::detached);
    }
    for (int n = 0; n < events; ++n) {
      // Container ids cycle through c0 to c63.
      broadcaster->broadcast(DockerEvent::simpleEvent("c" + std::to_string(n % 64), "container", "start",
                                                      "docker.io/library/alpine:3", "web"));
    }
    // The slowest subscriber sets the end of the iteration. The wait also keeps the latch in scope
    // while coroutines still have to count it down.
    done.wait();
  }
  // An item is one delivery, so 10,000 events to 100 subscribers count as 1,000,000 per iteration.
  state.SetItemsProcessed(state.iterations() * events * subscribers);
}
// Wall time is used because the subscribers work on the pool's threads, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_FanOut)->Args({100, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with every subscriber idle when each event arrives (a quiet server): the publisher
// waits until all have taken the previous event, so every event wakes every subscriber.
static void BM_FanOutIdleSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int events = static_cast<int>(state.range(1));
  LoopPool pool;
  auto& context = pool.context;

  for (auto _ : state) {
    // Default options are enough here, because the publisher's wait leaves at most one event
    // outstanding per subscriber.
    auto broadcaster = std::make_shared<EventBroadcaster>();
    std::atomic<long> taken{0};
    std::latch done(subscribers);
    for (int s = 0; s < subscribers; ++s) {
      auto stream = broadcaster->stream();
      boost::asio::co_spawn(
          context,
          [stream, events, &done, &taken]() -> boost::asio::awaitable<void> {
            for (int n = 0; n < events; ++n) {
              if (!co_await stream->next()) break;
              // The release increment pairs with the acquire load in the publisher's wait.
              taken.fetch_add(1, std::memory_order_release);
            }
            done.count_down();
          },
          boost::asio::detached);
    }
    for (int n = 0; n < events; ++n) {
      broadcaster->broadcast(DockerEvent::simpleEvent("c" + std::to_string(n % 64), "container", "start",
                                                      "docker.io/library/alpine:3", "web"));
      // The total counts deliveries to all subscribers so far: with 100 of them it is 100 after
      // the first event and 1,000,000 after the 10,000th.
      const long want = static_cast<long>(n + 1) * subscribers;
      while (taken.load(std::memory_order_acquire) < want) std::this_thread::yield();
    }
    // The last increment of taken comes before count_down(), so the counter alone does not show
    // that the coroutines are finished with the latch. This wait does.
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * events * subscribers);
}
BENCHMARK(BM_FanOutIdleSubscribers)->Args({100, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
