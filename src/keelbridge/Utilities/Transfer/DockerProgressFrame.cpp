/*
 * Turns what long-running work reports into JSON lines on an HTTP body. The pipe overloads wrap a
 * source stream as a Work, and run starts that on a detached task. The task puts encoded lines
 * into a shared in-memory stream while the calling coroutine copies them to the body. That stream
 * is the link between the two sides, so the copying ends when the task calls finish on it.
 */
#include "Utilities/Transfer/DockerProgressFrame.hpp"
#include "Utilities/Server/ExceptionText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>


namespace keelbridge::DockerProgressFrame {

using Http::awaitable;

namespace {

using nlohmann::ordered_json;

// ordered_json keeps the keys in the order written here; the default json type would sort them by
// name.
ordered_json toJson(const Frame& frame) {
  struct Visitor {
    ordered_json operator()(const StatusFrame& f) const { return {{"status", f.status}}; }
    ordered_json operator()(const StreamFrame& f) const { return {{"stream", f.stream}}; }
    ordered_json operator()(const ProgressBarFrame& f) const {
      return {{"status", f.status},
              {"id", f.id},
              {"progressDetail", {{"current", f.progressDetail.current}, {"total", f.progressDetail.total}}}};
    }
    ordered_json operator()(const ErrorFrame& f) const {
      return {{"errorDetail", {{"message", f.message}}}, {"error", f.message}};
    }
  };
  return std::visit(Visitor{}, frame);
}

Frame frameOf(const PullProgress& progress, const std::string& id) {
  switch (progress.kind) {
    case PullProgress::Kind::downloading:
      return ProgressBarFrame{"Downloading", id, {progress.current, progress.total}};
    case PullProgress::Kind::extracting:
      return ProgressBarFrame{"Extracting", id, {progress.current, progress.total}};
    case PullProgress::Kind::message: break;
  }
  return StatusFrame{progress.message};
}

template <class T, class ToFrame>
awaitable<void> pipeStream(std::shared_ptr<AsyncEventStream<T>> stream, Http::BodyWriter& writer,
                           std::function<awaitable<void>()> onSuccess, ToFrame toFrame) {
  // The source and the callbacks are captured by value because the work runs on a separate task.
  // An exception from next or toFrame skips onSuccess and reaches the handler in run.
  Work work = [stream, onSuccess, toFrame](Lines lines) -> awaitable<void> {
    while (auto value = co_await stream->next()) lines.write(toFrame(*value));
    // Calling an empty std::function would throw, and that would show up as an error line after a
    // good stream.
    if (onSuccess) co_await onSuccess();
  };
  co_await run(writer, std::move(work));
}

}  // namespace

std::string encode(const Frame& frame) {
  // dump throws when a string is not valid UTF-8.
  try {
    auto line = toJson(frame).dump();
    line.push_back('\n');
    return line;
  } catch (...) {
    return fallbackLine;
  }
}

std::string describe(std::exception_ptr error) { return exceptionText(error); }

awaitable<void> run(Http::BodyWriter& writer, Work work) {
  auto out = std::make_shared<AsyncEventStream<std::string>>();
  auto task = [out, work = std::move(work)]() -> awaitable<void> {
    Lines lines(out);
    try {
      co_await work(lines);
    } catch (...) {
      Lines(out).write(ErrorFrame{describe(std::current_exception())});
    }
    // Reached after success and after failure alike; without it the loop below would wait for
    // ever.
    out->finish();
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  bool open = true;
  while (auto line = co_await out->next()) {
    // Keeps draining after a failed write, so that run still returns only when the work has
    // finished.
    if (!open) continue;
    try {
      co_await writer.write(*line);
    } catch (...) {
      open = false;  // the client has gone; the work goes on to its end
    }
  }
}

awaitable<void> pipe(std::shared_ptr<AsyncEventStream<PullProgress>> stream, std::string id, Http::BodyWriter& writer,
                     std::function<awaitable<void>()> onSuccess) {
  auto toFrame = [id = std::move(id)](const PullProgress& progress) { return frameOf(progress, id); };
  co_await pipeStream(std::move(stream), writer, std::move(onSuccess), std::move(toFrame));
}

awaitable<void> pipe(std::shared_ptr<AsyncEventStream<std::string>> stream, Http::BodyWriter& writer,
                     std::function<awaitable<void>()> onSuccess) {
  auto toFrame = [](const std::string& text) -> Frame { return StatusFrame{text}; };
  co_await pipeStream(std::move(stream), writer, std::move(onSuccess), toFrame);
}

Http::Response response(Work work) {
  Http::Response::StreamBody body = [work = std::move(work)](Http::BodyWriter& writer) -> awaitable<void> {
    // run takes its Work by value, so the captured one is copied and stays usable.
    co_await run(writer, work);
  };
  return Http::Response::stream(200, std::move(body), "application/json");
}

}  // namespace keelbridge::DockerProgressFrame
