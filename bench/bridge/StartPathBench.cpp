// 100 start requests through the container service's whole start path (look-up admission,
// lifecycle admission, bootstrap, init process start, exit-code watcher) against the in-memory
// host. The requests line up at the look-up admission one after another while it is held;
// then it opens. Measures the time until all 100 containers run, and checks that the look-ups
// ran in arrival order and that every request finished (no lost wake-up).
//
// Counters: lost (requests not finished within 10 s; must be 0) and order_violations
// (look-ups out of arrival order; must be 0).

#include "BenchLoop.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"

#include "../../tests/unit/BridgeContainers/ForwardingContainerClient.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

namespace asio = boost::asio;
using keelbridge::ClientContainerService;
using keelbridge::OneShotEvent;
using namespace bridge_bench;

// Records the order of container look-ups by name (the first get of each name: the hosts-file
// refresh after the bootstrap gets the container again).
class RecordingClient final : public container_test::ForwardingContainerClient {
 public:
  RecordingClient(std::shared_ptr<hostservice::ContainerClient> inner, std::mutex& mu, std::vector<std::string>& order)
      : ForwardingContainerClient(std::move(inner)), mu_(mu), order_(order) {}
  Task<Snapshot> get(std::string id) override {
    {
      std::lock_guard lock(mu_);
      if (std::find(order_.begin(), order_.end(), id) == order_.end()) order_.push_back(id);
    }
    return inner_->get(std::move(id));
  }

 private:
  std::mutex& mu_;
  std::vector<std::string>& order_;
};

std::string name(int i) { return "start-" + std::to_string(1000 + i); }

void BM_HundredStartsThroughTheStartPath(benchmark::State& state) {
  auto host = hostservice::fake::FakeHost::make();
  for (int i = 0; i < requests; ++i) {
    hostservice::ContainerSnapshot s;
    s.configuration.id = name(i);
    s.status = hostservice::RuntimeStatus::stopped;
    host->addContainer(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> lookUps;
  auto client = std::make_shared<ClientContainerService::ContainerClient>(
      [&] { return std::make_shared<RecordingClient>(host->containers(), mu, lookUps); });
  ClientContainerService service(host, client);
  auto& gate = ClientContainerService::preStartInjectionAdmission();

  LoopThreads loop;
  auto& ioc = loop.ioc;
  std::int64_t lost = 0, orderViolations = 0;

  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(mu);
      lookUps.clear();
    }
    OneShotEvent open;
    std::atomic<bool> held{false};
    auto hold = [&]() -> asio::awaitable<void> {
      held = true;
      co_await open.wait();
    };
    asio::co_spawn(ioc, gate.withSlot(hold), asio::detached);
    spinUntil([&] { return held.load(); });
    std::atomic<int> done{0};
    for (int i = 0; i < requests; ++i) {
      asio::co_spawn(ioc, service.start(name(i), std::nullopt), [&](std::exception_ptr) { ++done; });
      spinUntil([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); });
    }
    state.ResumeTiming();

    open.set();
    if (!spinUntil([&] { return done.load() == requests; })) lost += requests - done.load();

    state.PauseTiming();
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < requests; ++i)
        if (i >= static_cast<int>(lookUps.size()) || lookUps[i] != name(i)) ++orderViolations;
    }
    // End every run so that the watchers finish and the next round starts from stopped.
    for (int i = 0; i < requests; ++i) host->exitProcess(name(i), name(i), 0);
    state.ResumeTiming();
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["order_violations"] = static_cast<double>(orderViolations);
  loop.stop();
}
BENCHMARK(BM_HundredStartsThroughTheStartPath)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
