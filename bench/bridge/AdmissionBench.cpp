// 100 start requests queue at the lifecycle admission one after another while every slot is
// taken; then the slots open. Measures the time until all 100 bodies ran, and checks that they
// were admitted in arrival order and that no request was left waiting (a lost wake-up).
//
// Counters: lost (requests that never ran within the 10 s bound; must be 0) and
// order_violations (must be 0): a request that starts while the line still holds more requests
// than arrived after it was overtaken; with limit 1 the start order must also equal the arrival
// order exactly. (With more slots, two admitted requests may resume in either order on a
// multi-threaded loop, so only the line is checked there.)

#include "BenchLoop.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Bridge/VMLifecycleAdmission.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

namespace asio = boost::asio;
using keelbridge::OneShotEvent;
using keelbridge::VMLifecycleAdmission;
using namespace bridge_bench;

void BM_HundredStartsThroughAdmission(benchmark::State& state) {
  const auto limit = state.range(0) > 0 ? state.range(0) : VMLifecycleAdmission::shared().limit();
  std::int64_t lost = 0, orderViolations = 0;
  // One loop of four threads serves every iteration.
  LoopThreads loop;
  auto& ioc = loop.ioc;

  for (auto _ : state) {
    VMLifecycleAdmission admission(limit);
    OneShotEvent open;
    std::mutex mu;
    std::vector<int> admitted;
    std::atomic<int> done{0}, overtaken{0};

    // Every slot taken until `open` is set.
    for (std::int64_t i = 0; i < limit; ++i)
      asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        auto hold = [&]() -> asio::awaitable<void> { co_await open.wait(); };
        co_await admission.withSlot(std::move(hold));
      }, asio::detached);
    spinUntil([&] { return admission.available() == 0; });

    // The requests arrive one after another, each on its own strand.
    for (int i = 0; i < requests; ++i) {
      asio::co_spawn(asio::make_strand(ioc), [&, i]() -> asio::awaitable<void> {
        auto start = [&, i]() -> asio::awaitable<void> {
          if (admission.waiting() > static_cast<std::size_t>(requests - 1 - i)) ++overtaken;
          {
            std::lock_guard lock(mu);
            admitted.push_back(i);
          }
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        co_await admission.withSlot(std::move(start));
        ++done;
      }, asio::detached);
      spinUntil([&] { return admission.waiting() >= static_cast<std::size_t>(i + 1); });
    }

    const auto begin = std::chrono::steady_clock::now();
    open.set();
    spinUntil([&] { return done == requests; });
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());

    lost += requests - done;
    orderViolations += overtaken;
    if (limit == 1) {
      std::lock_guard lock(mu);
      for (std::size_t pos = 0; pos < admitted.size(); ++pos) orderViolations += admitted[pos] != static_cast<int>(pos);
    }
    if (done < requests) break;  // stuck requests still refer to this iteration's state
  }
  loop.stop();
  state.counters["limit"] = static_cast<double>(limit);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["order_violations"] = static_cast<double>(orderViolations);
  state.SetItemsProcessed(state.iterations() * requests);
}

// Range 0: the shared admission's limit for this machine.
BENCHMARK(BM_HundredStartsThroughAdmission)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
