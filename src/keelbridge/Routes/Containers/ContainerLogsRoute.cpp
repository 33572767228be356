/*
 * Streams a container's stored log as Docker frames, optionally following it while the container
 * runs. The handler checks the request, opens the log and hands a LogStream to streamLog, which
 * produces the body. Bytes go from LogFile through processDockerLogFrames, which cuts them into
 * frames, to writeAll; with timestamps, an unfinished last line is carried along until its newline
 * or the end of the stream. Blocking reads run on a small thread pool, and the coroutine awaits
 * each one before starting the next, since they share one file position.
 */
#include "Routes/Containers/ContainerLogsRoute.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include <hostservice/Client.hpp>

#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"
#include "Models/ContainerStats.hpp"
#include "Models/Labels.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "Utilities/Server/MobyBool.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

// Log files are read here, never on an event loop.
asio::thread_pool& logReadPool() {
  // Created on first use and shared by all log requests: at most two reads run at a time and
  // further ones wait their turn.
  static asio::thread_pool pool(2);
  return pool;
}

// The log handle of one stream; read only from the pool, one read at a time.
class LogFile {
 public:
  explicit LogFile(hostservice::UniqueFd fd) : fd_(std::move(fd)) {}

  // Returns nothing at the end of the file, which is not final: a later call continues at the same
  // position and finds what was appended since. Following relies on this.
  std::optional<std::string> read(std::size_t maxBytes) {
    std::string chunk(maxBytes, '\0');
    for (;;) {
      ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
      // A read interrupted by a signal is repeated, not reported as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read of the log failed");
      if (n == 0) return std::nullopt;
      chunk.resize(static_cast<std::size_t>(n));
      return chunk;
    }
  }

  // The job holds a plain `this`, so the LogFile must outlive the read; streamLog ensures it by
  // holding a shared pointer while it awaits.
  asio::awaitable<std::optional<std::string>> readAsync(std::size_t maxBytes) {
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    auto work = [this, maxBytes]() { return read(maxBytes); };
    co_return co_await runOnPool(logReadPool(), std::move(work));
  }

  void close() { fd_.close(); }

 private:
  hostservice::UniqueFd fd_;
};

// Inputs of one log body. Copies share the same LogFile and thus its read position. An unset
// `tail` means the whole log, 0 means no past output.
struct LogStream {
  bool ttyMode = false;
  bool timestamps = false;
  bool follow = false;
  std::optional<std::int64_t> tail;
  std::string nativeId;
  std::shared_ptr<LogFile> log;
  std::shared_ptr<hostservice::ClientFactory> clients;
};

// Writes the frames of one read in order, as one piece (a timestamped chunk has a frame per line).
asio::awaitable<void> writeAll(Http::BodyWriter& writer, std::vector<std::string>& frames) {
  // A single frame is written directly, without the copy that joining needs.
  if (frames.size() == 1) {
    co_await writer.write(frames.front());
  } else if (!frames.empty()) {
    std::string joined;
    std::size_t size = 0;
    for (const auto& frame : frames) size += frame.size();
    joined.reserve(size);
    for (const auto& frame : frames) joined += frame;
    co_await writer.write(joined);
  }
  frames.clear();
}

// The body: past output, then (with follow) new output while the container runs. A read
// failure, a failed write or a container that stops ends it; so does the client leaving.
asio::awaitable<void> streamLog(LogStream stream, Http::BodyWriter& writer) {
  // The unfinished last line between reads; it stays empty without timestamps, because then all
  // bytes are sent at once.
  std::string pending;
  std::vector<std::string> frames;
  auto collect = [&frames](std::string frame) { frames.push_back(std::move(frame)); };
  // Closes the log on every way out, including an exception from a write. Other copies of the
  // LogStream also own the LogFile, so dropping this one's pointer would not be enough.
  struct CloseAtEnd {
    std::shared_ptr<LogFile> log;
    ~CloseAtEnd() { log->close(); }
  } closeAtEnd{stream.log};

  // Sends a last line that never got its newline, with a timestamp but without adding a newline.
  auto finish = [&]() -> asio::awaitable<void> {
    if (stream.timestamps && !pending.empty()) {
      ContainerLogsRoute::emitFrame(ContainerLogsRoute::timestampPrefix() + pending, stream.ttyMode, collect);
      pending.clear();
      co_await writeAll(writer, frames);
    }
  };

  bool readFailed = false;
  try {
    if (!stream.tail) {
      for (;;) {
        auto chunk = co_await stream.log->readAsync(ContainerLogsRoute::readSize);
        if (!chunk || chunk->empty()) break;
        pending += *chunk;
        pending = ContainerLogsRoute::processDockerLogFrames(pending, stream.ttyMode, stream.timestamps, collect);
        co_await writeAll(writer, frames);
      }
    } else if (*stream.tail > 0 || stream.follow) {
      // Also runs for tail 0 with follow: the past output must be read and dropped, so that
      // following starts at the current end of the log. Tail 0 without follow reads nothing.
      auto log = stream.log;
      auto tail = *stream.tail;
      auto readBacklog = [log, tail]() {
        return ContainerLogsRoute::tailBacklog(tail, [&log](std::size_t n) { return log->read(n); });
      };
      auto backlog = co_await runOnPool(logReadPool(), std::move(readBacklog));
      pending = ContainerLogsRoute::processDockerLogFrames(backlog, stream.ttyMode, stream.timestamps, collect);
      co_await writeAll(writer, frames);
    }
  } catch (const std::system_error&) {
    // A failed read ends the body in the normal way, after the carried line has been sent.
    readFailed = true;
  }
  if (readFailed || !stream.follow) {
    co_await finish();
    co_return;
  }

  auto containers = stream.clients->containers();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each pass reads up to the end of the log. As long as data arrives it reads again at once; only
  // an empty pass leads to a state check and then the wait.
  for (;;) {
    bool gotData = false;
    try {
      for (;;) {
        auto chunk = co_await stream.log->readAsync(ContainerLogsRoute::readSize);
        if (!chunk || chunk->empty()) break;
        gotData = true;
        pending += *chunk;
        pending = ContainerLogsRoute::processDockerLogFrames(pending, stream.ttyMode, stream.timestamps, collect);
        co_await writeAll(writer, frames);
      }
    } catch (const std::system_error&) {
      readFailed = true;
    }
    if (readFailed) break;
    if (gotData) continue;
    // Stays false when the look-up fails, so a container the host can no longer report on ends the
    // stream like a stopped one.
    bool running = false;
    try {
      auto snapshot = co_await containers->get(stream.nativeId);
      running = snapshot.status == hostservice::RuntimeStatus::running;
    } catch (const hostservice::HostError&) {
    }
    if (!running) break;
    timer.expires_after(ContainerLogsRoute::followPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await finish();
}

}  // namespace

// Nothing means the whole log, which is also the fallback for text that is not a valid count:
// "-5", "12x" and a number too large for 64 bits all give the whole log, while "0" gives 0.
std::optional<std::int64_t> ContainerLogsRoute::parseTail(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "all") return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // std::from_chars accepts no plus sign, so it is skipped by hand: "+10" gives 10.
  if (*begin == '+') ++begin;
  if (begin == end || (!std::isdigit(static_cast<unsigned char>(*begin)) && *begin != '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

// Searches backwards for the newline that precedes the wanted lines. For "a\nb\nc\n" and 2, the
// final newline is skipped, the ones after c's and b's predecessors are counted, and "b\nc\n" is
// returned. With fewer lines than asked for, all bytes come back.
std::string ContainerLogsRoute::lastLines(std::string_view bytes, std::int64_t count) {
  if (count < 1) return {};
  if (bytes.empty()) return std::string(bytes);
  std::size_t position = bytes.size() - 1;
  if (bytes[position] == '\n') {
    // A lone newline is one empty line; stepping back from position 0 would wrap the unsigned
    // index.
    if (position == 0) return std::string(bytes);
    --position;
  }
  std::int64_t found = 0;
  for (std::size_t i = position + 1; i-- > 0;) {
    if (bytes[i] == '\n' && ++found == count) return std::string(bytes.substr(i + 1));
  }
  return std::string(bytes);
}

std::string ContainerLogsRoute::tailBacklog(std::int64_t tail, const Read& read) {
  // Trimming waits until twice the wanted lines have gathered, so the buffer is not recopied for
  // every chunk: tail 100 trims at 200 newlines. From 2^62 on, doubling would overflow, so the
  // maximum is used and trimming is in effect off.
  std::int64_t keep = tail < 2 ? 2 : (tail >= (std::int64_t(1) << 62) ? std::numeric_limits<std::int64_t>::max() : 2 * tail);
  std::string buffer;
  std::int64_t newlines = 0;
  for (;;) {
    auto chunk = read(readSize);
    if (!chunk || chunk->empty()) break;
    newlines += std::count(chunk->begin(), chunk->end(), '\n');
    buffer += *chunk;
    if (newlines >= keep) {
      buffer = lastLines(buffer, tail);
      // May be one too high when the kept text ends in an unfinished line; that only brings the
      // next trim forward, and a trim never drops any of the last `tail` lines.
      newlines = tail;
    }
  }
  return lastLines(buffer, tail);
}

std::string ContainerLogsRoute::timestampPrefix(std::chrono::system_clock::time_point now) {
  return Models::RESTContainerStats::iso8601(now) + " ";
}

// Without timestamps everything goes out as one frame and nothing is left over. With them each
// complete line becomes a frame, and the caller must put the returned rest in front of the next
// bytes: "ab\ncd" emits "ab\n" with its prefix and returns "cd".
std::string ContainerLogsRoute::processDockerLogFrames(std::string_view pending, bool ttyMode, bool timestamps,
                                                       const Output& output) {
  if (pending.empty()) return {};
  if (!timestamps) {
    emitFrame(pending, ttyMode, output);
    return {};
  }
  // Taken once per call, so all lines handled together carry the same time.
  auto prefix = timestampPrefix();
  std::size_t start = 0;
  for (;;) {
    auto newline = pending.find('\n', start);
    if (newline == std::string_view::npos) break;
    std::string line = prefix;
    line.append(pending.substr(start, newline + 1 - start));
    emitFrame(line, ttyMode, output);
    start = newline + 1;
  }
  return std::string(pending.substr(start));
}

// The frame is typed as stdout whichever streams the client asked for.
void ContainerLogsRoute::emitFrame(std::string_view data, bool ttyMode, const Output& output) {
  output(makeDockerFrame(DockerStreamFrame::StreamType::stdOut, data, ttyMode));
}

RouteHandler ContainerLogsRoute::handler(std::shared_ptr<ClientContainerProtocol> client,
                                         std::shared_ptr<hostservice::ClientFactory> clients) {
  return [client, clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    bool wantStdout = MobyBool::queryValue(request.query("stdout"));
    bool wantStderr = MobyBool::queryValue(request.query("stderr"));
    // Checked before the look-up, so a request that selects no stream gets 400 even for an unknown
    // container.
    if (!wantStdout && !wantStderr) throw Http::HttpError(400, "Bad parameters: you must choose at least one stream");
    auto container = co_await client->getContainer(*id);
    if (!container) throw Http::HttpError(404, "No such container: " + *id);
    if (Models::logConfigOf(container->configuration.labels).Type == "none")
      throw Http::HttpError(501, "configured logging driver does not support reading");

    LogStream stream;
    stream.tail = parseTail(request.query("tail"));
    stream.ttyMode = container->configuration.initProcess.terminal;
    stream.nativeId = container->configuration.id;
    stream.clients = clients;
    // Opened before the response exists, so a failure here can still be answered with an error
    // status.
    auto handles = co_await clients->containers()->logs(stream.nativeId);
    if (handles.empty()) throw Http::HttpError(500, "No log available for container " + *id);
    stream.log = std::make_shared<LogFile>(std::move(handles.front()));
    stream.follow = MobyBool::queryValue(request.query("follow"));
    stream.timestamps = MobyBool::queryValue(request.query("timestamps"));

    // The closure owns a copy of the stream and streamLog takes its own by value, so the body does
    // not depend on this handler's locals, which may be gone when it runs.
    auto response = Http::Response::stream(
        200, [stream](Http::BodyWriter& writer) { return streamLog(stream, writer); }, "text/plain; charset=utf-8");
    response.headers = Http::Headers{{"Content-Type", "text/plain; charset=utf-8"}};
    co_return response;
  };
}

}  // namespace keelbridge
