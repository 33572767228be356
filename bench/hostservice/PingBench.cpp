// Health pings through the client library against a daemon on its own thread: event
// loops (threads) times calls in flight per loop, a bounded number of calls in all.
// Shows what the client library and the daemon sustain without an HTTP layer in front.
// Run as root (the daemon's runtime needs it).

#include "Daemon.hpp"
#include "Files.hpp"

#include <hostservice/Client.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <thread>
#include <vector>

using namespace hostservice;
namespace asio = boost::asio;

namespace {

struct Service {
  daemon::TempDir dir{"/tmp"};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<daemon::Daemon> d;
  std::thread thread;

  Service() {
    daemon::Options options;
    options.dataDirectory = dir.path() / "data";
    options.blockingThreads = 2;
    options.hostNetworking = false;
    d = std::make_unique<daemon::Daemon>(io, options);
    d->listen(dir.path() / "s.sock");
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~Service() {
    work.reset();
    io.stop();
    thread.join();
    d.reset();
  }
};

void BM_Ping(benchmark::State& state) {
  static Service service;
  const int loops = static_cast<int>(state.range(0));
  const int inFlight = static_cast<int>(state.range(1));
  constexpr int callsPerLoop = 20000;
  auto clients = connect({service.dir.path() / "s.sock"});
  auto health = clients->health();
  std::atomic<long> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l) {
      threads.emplace_back([&] {
        asio::io_context loop{1};
        int left = callsPerLoop;
        for (int i = 0; i < inFlight; ++i)
          asio::co_spawn(loop, [&]() -> Task<void> {
            while (left > 0) {
              --left;
              try {
                co_await health->ping(std::chrono::seconds(5));
              } catch (const std::exception&) {
                ++failures;
              }
            }
          }, asio::detached);
        loop.run();
      });
    }
    for (auto& t : threads) t.join();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * loops * callsPerLoop,
                                                 benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_Ping)->Args({1, 1})->Args({1, 32})->Args({8, 4})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
