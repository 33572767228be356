// POST /containers/create beyond the host call: the whole create of the Docker CLI's full
// create body (decode, checks, labels, ports, mounts, hosts file, pre-start record) through the
// in-memory host, whose calls cost next to nothing; and the create-time checks with the
// warning rule alone. Reported as the median of the repetitions.

#include "Clients/ClientContainerCreateService.hpp"
#include "Utilities/Create/ContainerCreateRules.hpp"
#include "Utilities/Create/ContainerCreateWarnings.hpp"
#include "Utilities/Create/ContainerResourceDefaults.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <benchmark/benchmark.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

// The second replacement includes the closing quote, so it matches only a source that is exactly
// /tmp. A path such as /tmp/kb-create-bench-abc/conf, put in by the first replacement, is left
// alone.
std::string body(const fs::path& scratch) {
  std::ifstream in(std::string(KB_DOCKER_BODIES_DIR) + "/create-full.json");
  std::stringstream text;
  text << in.rdbuf();
  auto out = boost::algorithm::replace_all_copy(text.str(), "/srv/conf", (scratch / "conf").string());
  return boost::algorithm::replace_all_copy(out, "\"Source\":\"/tmp\"", "\"Source\":\"" + scratch.string() + "\"");
}

// The manifest and the config are stored under the same key, the description of the platform the
// benchmark runs on, so the image has an entry for this machine whatever its architecture.
hostservice::fake::FakeImage image(const std::string& reference) {
  hostservice::fake::FakeImage image;
  image.record = hostservice::ImageRecord(reference, {{"digest", "sha256:" + std::string(64, 'a')}});
  auto platform = hostservice::Platform::current().description();
  image.manifests[platform] = nlohmann::json::object();
  image.configs[platform] = {{"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"sh"}}}}};
  return image;
}

void CreateFullBody(benchmark::State& state) {
  // mkdtemp edits the name in place, hence a mutable string whose data() is passed.
  std::string pattern = (fs::temp_directory_path() / "kb-create-bench-XXXXXX").string();
  fs::path scratch = ::mkdtemp(pattern.data());
  fs::create_directories(scratch / "data");
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  // The store is shared by the whole process, so each repetition points it at its own scratch
  // directory before a create can write there.
  keelbridge::PreStartInjectionStore::shared().configure(scratch / "data", logger);
  auto host = hostservice::fake::FakeHost::make();
  host->addImage(image("busybox"));
  host->addImage(image(hostservice::SystemConfiguration{}.init.image));
  // The callback ignores the health status and returns a default configuration, so no real
  // configuration is consulted. The options keep a pointer to this object, so it is declared
  // before the service and outlives it.
  keelbridge::ContainerResourceDefaults defaults([](const hostservice::HealthStatus&) {
    return hostservice::SystemConfiguration{};
  });
  keelbridge::ClientContainerCreateService::Options options;
  options.hostsRoot = scratch / "hosts";
  options.resourceDefaults = &defaults;
  keelbridge::ClientContainerCreateService service(host, std::make_shared<const hostservice::SystemConfiguration>(),
                                                   options);
  // The body is read and adapted once, which keeps file reading out of the measured time.
  const auto text = body(scratch);
  boost::asio::io_context ioc;
  int n = 0;
  for (auto _ : state) {
    Models::ContainerCreateQuery query;
    // Names run on as c0, c1, c2, so no create repeats a name used earlier in this run.
    query.name = "c" + std::to_string(n++);
    auto future = boost::asio::co_spawn(ioc, service.create(query, text, {}, logger), boost::asio::use_future);
    // The loop drives the coroutine on this thread until its future is ready. An io_context that
    // runs out of work stays stopped, and without restart() the next call would return at once
    // without running a handler. The 1 ms limit bounds each wait for a handler before the future
    // is checked again.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(1));
    }
    // get() rethrows an exception from the create, so a failing create ends the benchmark instead
    // of being counted as a fast one.
    benchmark::DoNotOptimize(future.get());
    // Emptying the host outside the timer keeps its population the same for each create, so the
    // last iteration does not search a larger table than the first. The host's mutex guards the
    // map while it is cleared.
    state.PauseTiming();
    std::lock_guard lock(host->mutex);
    host->containersById.clear();
    state.ResumeTiming();
  }
  std::error_code ec;
  // The error_code overload reports a failed clean-up through ec instead of throwing.
  fs::remove_all(scratch, ec);
}

// With the iteration count fixed, each of the five repetitions does 300 creates, and only the
// aggregates are printed.
BENCHMARK(CreateFullBody)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true);

// The create-time checks and the warning rule alone, over the decoded full body (which sets
// several settings that are not carried out): their share of a create.
void CreateChecksAndWarnings(benchmark::State& state) {
  using Rules = keelbridge::ContainerCreateRules;
  // Decoding happens before the loop, so its cost stays out of this figure.
  const auto request = Rules::decodeBody(body(fs::temp_directory_path()));
  // The list 0-14 names 15 CPUs, in agreement with the 15 passed to validateCpuLimits. Fixed
  // values keep the outcome independent of the machine's own CPU count.
  const Rules::HostCpusets host{"0-14", "0"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Rules::validateMemoryLimits(request.HostConfig));
    benchmark::DoNotOptimize(Rules::validateCpuLimits(request.HostConfig, 15));
    benchmark::DoNotOptimize(Rules::validateCpusets(request.HostConfig, host));
    benchmark::DoNotOptimize(keelbridge::ContainerCreateWarnings::of(request));
  }
}

BENCHMARK(CreateChecksAndWarnings)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
