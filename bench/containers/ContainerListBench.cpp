// Listing 200 containers: the work after the host call (forwarders and plugins out, running
// filter, Docker filters) with and without filters, and the whole list through the in-memory
// host. Target: the work after the host call stays under 20 ms (median of the repetitions).

#include "Clients/ClientContainerService.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace {

using keelbridge::ClientContainerService;
using keelbridge::DockerFilters;
using hostservice::ContainerSnapshot;
using hostservice::RuntimeStatus;

// Every property follows from the index, so the records are the same on each run. The different
// divisors make the properties overlap, which gives each filter its own subset to pick.
std::vector<ContainerSnapshot> population(int count) {
  std::vector<ContainerSnapshot> out;
  for (int i = 0; i < count; ++i) {
    ContainerSnapshot s;
    s.configuration.id = "svc-" + std::to_string(i);
    // Multiples of 3 get redis: of 200 records, 67 are redis and 133 nginx.
    s.configuration.image.reference = i % 3 ? "docker.io/library/nginx:latest" : "docker.io/library/redis:7";
    s.configuration.labels = {{"com.example.app", i % 2 ? "web" : "cache"},
                              {"keelbridge.creation-timestamp", std::to_string(1700000000 + i) + ".0"},
                              {"keelbridge.id-seed", "seed-" + std::to_string(i)}};
    // With 200 records this marks four: 0, 50, 100 and 150.
    if (i % 50 == 0) s.configuration.labels["keelbridge.role"] = "dns";
    hostservice::PublishPort port;
    // Host ports differ per record, 8000 to 8199 for 200 of them, while the container port is 80
    // throughout.
    port.hostPort = static_cast<std::uint16_t>(8000 + i);
    port.containerPort = 80;
    s.configuration.publishedPorts.push_back(port);
    hostservice::Attachment attachment;
    attachment.network = i % 4 ? "default" : "backend";
    s.networks.push_back(attachment);
    // Every fifth record is stopped, which makes 40 stopped and 160 running out of 200.
    s.status = i % 5 ? RuntimeStatus::running : RuntimeStatus::stopped;
    out.push_back(std::move(s));
  }
  return out;
}

// Under Docker's rules a record must pass every key, while values under one key, such as the two
// statuses, are mostly alternatives. The name pattern admits the 20 indexes ending in 1. Those are
// odd, so they carry the web label and the default network, and none is a multiple of 5, so they
// run. The image filter then drops the multiples of 3, such as 21 and 51.
DockerFilters everyFilter() {
  return {{"status", {"running", "exited"}}, {"label", {"com.example.app=web"}},
          {"name", {"^svc-[0-9]*1$"}},       {"ancestor", {"docker.io/library/nginx:latest"}},
          {"since", {"svc-3"}},              {"expose", {"80/tcp"}},
          {"publish", {"80"}},               {"network", {"default"}},
          {"isolation", {"process"}},        {"is-task", {"false"}}};
}

void BM_ListingAfterHostCall(benchmark::State& state) {
  // Sidecars are taken out once, before the loop, so the timed part is listing() alone.
  auto records = ClientContainerService::withoutDNSSidecars(population(200));
  auto filters = state.range(0) ? everyFilter() : DockerFilters{};
  std::size_t kept = 0;
  for (auto _ : state) {
    auto listed = ClientContainerService::listing(records, true, filters);
    kept = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  // The input does not change between iterations, so the last size stands for all of them. It
  // shows how many records got through the filters.
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ListingAfterHostCall)->ArgName("filters")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListThroughInMemoryHost(benchmark::State& state) {
  auto host = hostservice::fake::FakeHost::make();
  // The temporary vector lives until the loop ends, so its elements can be moved into the host.
  for (auto& s : population(200)) host->addContainer(std::move(s));
  ClientContainerService service(host);
  auto filters = state.range(0) ? everyFilter() : DockerFilters{};
  boost::asio::io_context ioc;
  for (auto _ : state) {
    // co_spawn only queues the coroutine; run() executes it here and returns once no work is left.
    // restart() is needed because the previous run() left the context stopped. get() then yields
    // the list or rethrows what the call threw.
    auto future = boost::asio::co_spawn(ioc, service.list(true, filters), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    benchmark::DoNotOptimize(future.get());
  }
}
BENCHMARK(BM_ListThroughInMemoryHost)->ArgName("filters")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
