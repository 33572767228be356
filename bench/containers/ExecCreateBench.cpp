// POST /containers/{id}/exec on a host service that holds 1 and 500 containers: the route's whole
// work (look-up of the container by name, the exec record, the answer) through the in-memory
// host. The two populations are measured in turns in the same run; the counters give the time
// per create at each and their ratio, which should stay within 1.10.

#include "../../tests/unit/Core/StringBody.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ExecRoutes.hpp"
#include "Utilities/Bridge/ExecManager.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace {

using hostservice::ContainerSnapshot;
using hostservice::RuntimeStatus;
using Clock = std::chrono::steady_clock;

// A host with `count` running containers, "svc-0" … ; exec instances go to "svc-0".
std::shared_ptr<hostservice::fake::FakeHost> hostWith(int count) {
  auto host = hostservice::fake::FakeHost::make();
  for (int i = 0; i < count; ++i) {
    ContainerSnapshot s;
    s.configuration.id = "svc-" + std::to_string(i);
    s.configuration.image.reference = "docker.io/library/busybox:latest";
    s.configuration.initProcess.executable = "sleep";
    s.configuration.labels = {{"keelbridge.creation-timestamp", std::to_string(1700000000 + i) + ".0"},
                              {"com.example.app", "web"}};
    s.status = RuntimeStatus::running;
    host->addContainer(std::move(s));
  }
  return host;
}

// One exec create, its instance forgotten again so the table stays the same size.
Clock::duration createOnce(boost::asio::io_context& ioc, const keelbridge::RouteHandler& handler) {
  auto started = Clock::now();
  keelbridge::Http::Request request("POST", "/containers/svc-0/exec", {},
                                    std::make_shared<keelbridge::test::StringBody>(R"({"Cmd":["true"],"AttachStdout":true})"));
  request.setParameter("id", "svc-0");
  auto future = boost::asio::co_spawn(ioc, handler(request), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  auto response = future.get();
  auto elapsed = Clock::now() - started;
  if (response.status != 201) throw std::runtime_error("exec create answered " + std::to_string(response.status));
  keelbridge::ExecManager::shared().remove(nlohmann::json::parse(response.body())["Id"].get<std::string>());
  return elapsed;
}

void ExecCreateAtOneAndFiveHundredContainers(benchmark::State& state) {
  auto one = std::make_shared<keelbridge::ClientContainerService>(hostWith(1));
  auto many = std::make_shared<keelbridge::ClientContainerService>(hostWith(500));
  auto atOne = keelbridge::ExecRoute::createExec(one);
  auto atMany = keelbridge::ExecRoute::createExec(many);
  boost::asio::io_context ioc;
  constexpr int perTurn = 50;
  Clock::duration spentOne{}, spentMany{};
  std::int64_t creates = 0;
  for (auto _ : state) {
    for (int i = 0; i < perTurn; ++i) {
      spentOne += createOnce(ioc, atOne);
      spentMany += createOnce(ioc, atMany);
    }
    creates += perTurn;
  }
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(creates);
  };
  state.counters["us_at_1"] = micros(spentOne);
  state.counters["us_at_500"] = micros(spentMany);
  state.counters["ratio_500_to_1"] = micros(spentMany) / micros(spentOne);
}
BENCHMARK(ExecCreateAtOneAndFiveHundredContainers)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
