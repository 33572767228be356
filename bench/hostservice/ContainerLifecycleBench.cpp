// Create + bootstrap + start + wait of a container running `true`, through the client
// library and an in-process daemon (its own data directory and socket), against the
// baseline of spawning /bin/true on the host. Run as root.

#include "Daemon.hpp"
#include "Files.hpp"

#include <hostservice/Client.hpp>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <thread>

using namespace hostservice;
namespace fs = std::filesystem;

// Measures a container's whole run of `true` against a plain process spawn on the host. One
// service, built on first use, holds a daemon whose event loop runs on its own thread, a client
// connected to its socket and a loaded busybox image. Each measured run goes through that client,
// and the container is removed with the clock paused.
extern char** environ;

namespace {

struct Service {
  daemon::TempDir dir{"/tmp"};
  boost::asio::io_context io;
  // Keeps io.run() from returning while no work is pending; it is optional so that the destructor
  // can release it early.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<daemon::Daemon> d;
  std::thread thread;
  std::shared_ptr<ClientFactory> client;
  Kernel kernel;
  ImageRecord image;

  Service() {
    auto fixtures = dir.path() / "fixtures";
    fs::create_directories(fixtures);
    std::string cmd = "/usr/bin/python3 '" KB_SOURCE_DIR "/tests/fixtures/make_busybox_image.py' '" + fixtures.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture image build failed");
    daemon::Options options;
    options.dataDirectory = dir.path() / "data";
    d = std::make_unique<daemon::Daemon>(io, options);
    // The daemon listens before its loop thread starts and before the client connects below, so
    // the socket exists by then.
    d->listen(dir.path() / "s.sock");
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
    client = connect({dir.path() / "s.sock"});
    auto images = client->images();
    image = runBlocking<std::vector<ImageRecord>>([&] { return images->load(fixtures / "busybox-oci.tar"); }).at(0);
    kernel.path = "/dev/null";
    kernel.platform = Platform::current();
  }
  // The loop is stopped and its thread joined before the daemon is destroyed, so no handler can
  // run in a daemon that is going away.
  ~Service() {
    work.reset();
    io.stop();
    thread.join();
    d.reset();
  }

  // Returns the exit code that wait delivers. The container stays behind, so the caller has to
  // remove it before using the id again.
  std::int32_t runTrue(const std::string& id) {
    auto containers = client->containers();
    ContainerConfiguration c;
    c.id = id;
    c.image = image.description();
    c.initProcess.executable = "true";
    c.initProcess.environment = {"PATH=/bin"};
    return runBlocking<std::int32_t>([&]() -> Task<std::int32_t> {
      co_await containers->create(c, ContainerCreateOptions(), kernel);
      auto process = co_await containers->bootstrap(id, Stdio(), {});
      co_await process->start();
      co_return co_await process->wait(std::nullopt);
    });
  }

  void remove(const std::string& id) {
    auto containers = client->containers();
    runBlocking([&] { return containers->remove(id, true); });
  }
};

Service& service() {
  static Service s;
  return s;
}

void BM_ContainerCreateBootstrapWaitTrue(benchmark::State& state) {
  auto& s = service();
  // The comma operator runs the container first, drops its exit code and passes the id on to
  // remove.
  s.remove((s.runTrue("warmup"), "warmup"));  // the first create unpacks the image
  int n = 0;
  for (auto _ : state) {
    // Ids restart at bench0 in each repetition, which works because each container is removed
    // before the next one is created.
    std::string id = "bench" + std::to_string(n++);
    if (s.runTrue(id) != 0) state.SkipWithError("container exited non-zero");
    state.PauseTiming();
    s.remove(id);
    state.ResumeTiming();
  }
}

void BM_BaselineSpawnTrueOnHost(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    // posix_spawn returns an error number rather than -1, so any non-zero value is a failure.
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

// Each repetition calls the function again, warm-up included, while the static service lives on.
BENCHMARK(BM_ContainerCreateBootstrapWaitTrue)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_BaselineSpawnTrueOnHost)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(3);

BENCHMARK_MAIN();
