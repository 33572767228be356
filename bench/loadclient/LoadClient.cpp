// kb-load: a closed-loop HTTP/1.1 load client over a Unix socket. N keep-alive connections each
// send one request, read the answer and send the next, until the request count or the time
// bound is reached. Reports requests per second and latency percentiles.
//
//   kb-load --socket /tmp/s.sock --method GET --path /nowhere --connections 32 --requests 200000 --duration 10

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
// Drives a server over a Unix socket with a fixed number of coroutines, one per connection, that
// share a pool of threads running one io_context. They draw requests from a common atomic counter
// and stop at the request count or the deadline, whichever comes first. Each keeps its latencies
// and statuses to itself and merges them into the shared totals once, when it ends. After the
// threads are joined, main reads those totals without the lock and prints the figures. This
// completion token makes a failed operation come back as an error code beside its result, where
// plain use_awaitable would throw.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The mutex guards the other fields while connections are finishing. Only complete responses add a
// latency and a status, whatever the status is; errors counts failed connects, writes and reads,
// so a 501 answer is not an error.
struct Totals {
  std::mutex mutex;
  std::vector<std::int64_t> latenciesNs;
  std::map<unsigned, std::uint64_t> statuses;
  std::uint64_t errors = 0;
};

// Shared by reference with all connections and not changed after they start, so it needs no lock.
// The request is the full text, built once and sent unchanged each time.
struct Settings {
  std::string socketPath;
  std::string request;
  std::uint64_t maxRequests;
  Clock::time_point deadline;
};

asio::awaitable<void> runConnection(const Settings& settings, std::atomic<std::uint64_t>& issued, Totals& totals) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::int64_t> latencies;
  std::map<unsigned, std::uint64_t> statuses;
  std::uint64_t errors = 0;
  asio::local::stream_protocol::socket socket(executor);
  auto [cec] = co_await socket.async_connect({settings.socketPath}, tuple_awaitable);
  if (cec) {
    std::fprintf(stderr, "connect %s: %s\n", settings.socketPath.c_str(), cec.message().c_str());
    ++errors;
  } else {
    boost::beast::flat_buffer buffer;
    // fetch_add returns the value before the increment, so with a bound of 3 the callers that get
    // 0, 1 and 2 send and later ones stop, although the counter itself runs past 3. The deadline
    // is tested first and only between requests, so an answer under way is still awaited and the
    // run can outlast its duration.
    while (Clock::now() < settings.deadline && issued.fetch_add(1) < settings.maxRequests) {
      auto start = Clock::now();
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(settings.request), tuple_awaitable);
      if (wec) {
        ++errors;
        break;
      }
      // A parser takes a single message, so each answer gets a new one, while the buffer outside
      // the loop keeps bytes already read past the message's end. A body above 64 MiB makes the
      // read fail and counts as an error.
      http::response_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [rec, rn] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
      if (rec) {
        ++errors;
        break;
      }
      latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      ++statuses[parser.get().result_int()];
      // The connection is not reopened when the server asks to close; the remaining ones take up
      // the rest of the requests.
      if (!parser.get().keep_alive()) break;
    }
  }
  // No co_await follows, so the lock is never held across a suspension, and the request loop
  // itself runs without contention on it.
  std::lock_guard lock(totals.mutex);
  totals.latenciesNs.insert(totals.latenciesNs.end(), latencies.begin(), latencies.end());
  for (auto [status, count] : statuses) totals.statuses[status] += count;
  totals.errors += errors;
}

// Takes the value at the truncated rank without a full sort: for 1,000 values and 0.99, 0.99 * 999
// = 989.01 gives index 989. nth_element reorders the vector, which does not disturb later calls
// for other fractions.
double percentileMs(std::vector<std::int64_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return static_cast<double>(values[index]) / 1e6;
}

int main(int argc, char** argv) {
  CLI::App cli{"Closed-loop HTTP load over a Unix socket"};
  std::string socketPath, method = "GET", path = "/", host = "localhost";
  unsigned connections = 1, threads = 0;
  std::uint64_t requests = 100000;
  double duration = 10;
  cli.add_option("-s,--socket", socketPath, "Unix socket path")->required();
  cli.add_option("-X,--method", method, "HTTP method");
  cli.add_option("-p,--path", path, "request path (and query)");
  cli.add_option("-c,--connections", connections, "keep-alive connections")->check(CLI::Range(1u, 4096u));
  cli.add_option("-n,--requests", requests, "total request bound")->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}));
  cli.add_option("-d,--duration", duration, "time bound in seconds")->check(CLI::Range(0.1, 3600.0));
  cli.add_option("-t,--threads", threads, "client threads (default: min(connections, 4))");
  CLI11_PARSE(cli, argc, argv);
  if (threads == 0) threads = std::min(connections, 4u);

  Settings settings{socketPath, method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", requests,
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration))};
  std::atomic<std::uint64_t> issued{0};
  Totals totals;
  asio::io_context context(static_cast<int>(threads));
  auto start = Clock::now();
  // The coroutines are queued here and first run when a worker enters context.run(). Spawning
  // before the threads start matters, since run() returns at once when the context has no work;
  // afterwards it returns when the last connection ends.
  for (unsigned i = 0; i < connections; ++i)
    asio::co_spawn(context, runConnection(settings, issued, totals), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { context.run(); });
  for (auto& worker : workers) worker.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  auto done = totals.latenciesNs.size();
  std::printf("connections %u, threads %u, requests %zu, errors %llu, elapsed %.3f s\n", connections, threads, done,
              static_cast<unsigned long long>(totals.errors), elapsed);
  std::printf("requests/s %.0f\n", static_cast<double>(done) / elapsed);
  double p50 = percentileMs(totals.latenciesNs, 0.50);
  double p99 = percentileMs(totals.latenciesNs, 0.99);
  double p999 = percentileMs(totals.latenciesNs, 0.999);
  std::printf("latency p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms\n", p50, p99, p999);
  for (auto [status, count] : totals.statuses)
    std::printf("status %u: %llu\n", status, static_cast<unsigned long long>(count));
  // Success needs at least one complete answer and no errors, so a script can rely on the exit
  // status.
  return totals.errors == 0 && done > 0 ? 0 : 1;
}
