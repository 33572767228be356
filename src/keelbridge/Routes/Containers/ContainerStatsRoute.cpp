/*
 * Answers with a container's resource use as JSON records built from the host service's counters.
 * The handler looks the container up before it builds the response, then copies what the stream
 * needs into a StatsStream, so the body callback refers to nothing in the request. The stream
 * takes one sample as a baseline without writing it; each later record sets the newest sample
 * against the one before. The loop therefore carries the previous sample and its read time from
 * round to round.
 */
#include "Routes/Containers/ContainerStatsRoute.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include <hostservice/Client.hpp>

#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/MobyBool.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using Stats = Models::RESTContainerStats;

namespace {

Stats::CPUStats zeroCPU() { return Stats::CPUStats{{0, 0, 0}, 0, 0, {0, 0, 0}}; }

// Microseconds become nanoseconds, the unit of Docker's CPU times: 2500 gives 2500000.
Stats::CPUStats cpu(std::uint64_t microseconds, std::uint64_t systemUsage, std::int64_t processors) {
  auto total = microseconds * 1000;
  return Stats::CPUStats{{total, 0, total}, systemUsage, processors, {0, 0, 0}};
}

struct StatsStream {
  bool running = false;
  bool streaming = true;
  std::string hexId;
  std::string name;
  std::string nativeId;
  ContainerStatsRoute::Sample sample;
  std::chrono::milliseconds interval{1000};
};

// Waits without holding a thread. A cancelled wait throws, which also unwinds the sampling loop
// awaiting it.
asio::awaitable<void> sleepFor(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// The records; each write is awaited, and the client leaving cancels the loop.
asio::awaitable<void> streamStats(StatsStream stream, Http::BodyWriter& writer) {
  using Clock = ContainerStatsRoute::Clock;
  // The state is the one seen at lookup: a container that starts afterwards still gets the zero
  // record.
  if (!stream.running) {
    co_await writer.write(Models::encode(ContainerStatsRoute::notRunningRecord(stream.hexId, stream.name, Clock::now())) +
                          "\n");
    co_return;
  }
  // Read once, so that all records of a stream share the same processor count and fallback memory
  // limit.
  auto host = ContainerStatsRoute::Host::current();
  hostservice::ContainerStats previous;
  try {
    // Only the baseline. If it fails, the body ends without a record, as the status was already
    // set with the response.
    previous = co_await stream.sample(stream.nativeId);
  } catch (const std::exception&) {
    co_return;
  }
  auto previousRead = Clock::now();
  for (;;) {
    // The wait comes before the sample, so a single record with stream=false also takes one
    // interval and covers a real span of time.
    co_await sleepFor(stream.interval);
    hostservice::ContainerStats current;
    try {
      current = co_await stream.sample(stream.nativeId);
    } catch (const std::exception&) {
      co_return;
    }
    // Taken after the sample returns, so the elapsed time includes what the sampling itself took,
    // not just the interval.
    auto now = Clock::now();
    auto record = ContainerStatsRoute::runningRecord(stream.hexId, stream.name, current, previous, now, previousRead, host);
    auto line = Models::encode(record);
    if (!stream.streaming) {
      co_await writer.write(line);
      co_return;
    }
    co_await writer.write(line + "\n");
    // Sample and read time must advance together, or the next record would set its CPU use against
    // the wrong span.
    previous = current;
    previousRead = now;
  }
}

}  // namespace

ContainerStatsRoute::Host ContainerStatsRoute::Host::current() {
  Host host;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; at least 1 keeps the count usable as a factor for the system
  // time.
  host.processors = cpus > 0 ? cpus : 1;
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  // Both values are checked before the casts, since -1 would turn into a huge unsigned number.
  // Otherwise the memory stays 0.
  if (pages > 0 && pageSize > 0) host.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return host;
}

Stats ContainerStatsRoute::notRunningRecord(const std::string& hexId, const std::string& name, Clock::time_point now) {
  Stats record;
  record.id = hexId;
  record.name = name;
  record.read = Stats::iso8601(now);
  record.preread = record.read;
  record.cpu_stats = zeroCPU();
  record.precpu_stats = zeroCPU();
  record.memory_stats.usage = 0;
  record.memory_stats.limit = 0;
  record.pids_stats.current = 0;
  return record;
}

Stats ContainerStatsRoute::runningRecord(const std::string& hexId, const std::string& name,
                                         const hostservice::ContainerStats& current,
                                         const hostservice::ContainerStats& previous, Clock::time_point now,
                                         Clock::time_point previousRead, const Host& host) {
  Stats record;
  record.id = hexId;
  record.name = name;
  record.read = Stats::iso8601(now);
  record.preread = Stats::iso8601(previousRead);
  double elapsed = std::chrono::duration<double>(now - previousRead).count() * 1e9;
  // The system clock can be set back between two samples; a negative span counts as 0, because
  // converting it to unsigned would be undefined.
  std::uint64_t elapsedNs = (std::isnan(elapsed) || elapsed < 0) ? 0 : static_cast<std::uint64_t>(elapsed);
  // The system time is made up from elapsed time and processors, with 0 in the previous record, so
  // their difference is the capacity of the span. After 1 s on 4 processors it is 4000000000 ns; a
  // container that used 500000 us more has a difference of 500000000 ns, which Docker's usual
  // formula (share times processors) shows as 50 %.
  record.cpu_stats = cpu(current.cpuUsageUsec.value_or(0), elapsedNs * static_cast<std::uint64_t>(host.processors),
                         host.processors);
  record.precpu_stats = cpu(previous.cpuUsageUsec.value_or(0), 0, host.processors);
  record.memory_stats.usage = current.memoryUsageBytes;
  // Without a limit of its own the container is bounded by the host's memory.
  record.memory_stats.limit = current.memoryLimitBytes.value_or(host.physicalMemory);
  // One known counter is enough for an entry, with the other as 0; with neither, the networks stay
  // unset. All traffic appears under one interface name.
  if (current.networkRxBytes || current.networkTxBytes) {
    Stats::NetworkStats eth0{current.networkRxBytes.value_or(0), 0, 0, 0, current.networkTxBytes.value_or(0), 0, 0, 0};
    record.networks.emplace();
    record.networks->emplace("eth0", eth0);
  }
  if (current.blockReadBytes || current.blockWriteBytes) {
    record.blkio_stats.io_service_bytes_recursive = std::vector<Stats::BlkioStats::BlkioEntry>{
        {8, 0, "read", current.blockReadBytes.value_or(0)},
        {8, 0, "write", current.blockWriteBytes.value_or(0)},
    };
  }
  record.pids_stats.current = current.numProcesses;
  return record;
}

ContainerStatsRoute::Sample ContainerStatsRoute::defaultSample(std::shared_ptr<hostservice::ClientFactory> clients) {
  // A coroutine lambda reads its captures from the closure, so the Sample must outlive each call;
  // streamStats ensures this by holding its StatsStream by value.
  return [clients](std::string nativeId) -> asio::awaitable<hostservice::ContainerStats> {
    co_return co_await clients->containers()->stats(std::move(nativeId));
  };
}

RouteHandler ContainerStatsRoute::handler(std::shared_ptr<ClientContainerProtocol> client, Sample sample,
                                          std::chrono::milliseconds sampleInterval) {
  return [client, sample, sampleInterval](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    auto streamText = request.query("stream");
    // A missing parameter means streaming, so it is tested before queryValue sees it.
    bool streaming = !streamText || MobyBool::queryValue(streamText);
    auto container = co_await ContainerRouteSupport::lookUp(*client, *id);

    StatsStream stream;
    stream.running = container.status == hostservice::RuntimeStatus::running;
    stream.streaming = streaming;
    stream.hexId = DockerContainerID::hexId(container);
    // Docker writes container names with a leading slash.
    stream.name = "/" + container.configuration.id;
    stream.nativeId = container.configuration.id;
    stream.sample = sample;
    stream.interval = sampleInterval;
    auto response = Http::Response::stream(
        200, [stream](Http::BodyWriter& writer) { return streamStats(stream, writer); }, "application/json");
    response.headers = Http::Headers{{"Content-Type", "application/json"}};
    co_return response;
  };
}

}  // namespace keelbridge
