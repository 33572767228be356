#pragma once
// The progress-line stream of pull, push, import and load: one compact JSON object and "\n"
// per frame, in the order the work produced them.
//
// The work behind a stream runs on a task of its own, so a client that leaves does not cut it
// short: lines written after the client has gone are dropped, the work runs to its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "Clients/ClientImageService.hpp"
#include "Http/Response.hpp"

namespace keelbridge::DockerProgressFrame {

struct StatusFrame {
  std::string status;
};
struct StreamFrame {
  std::string stream;
};
struct ProgressBarFrame {
  struct Detail {
    std::int64_t current = 0;
    std::int64_t total = 0;
  };
  std::string status;
  std::string id;
  Detail progressDetail;
};
struct ErrorFrame {
  std::string message;  // written as "errorDetail"."message" and as "error"
};
using Frame = std::variant<StatusFrame, StreamFrame, ProgressBarFrame, ErrorFrame>;

// The line written when a frame cannot be encoded (28 bytes).
inline constexpr const char* fallbackLine = "{\"error\": \"internal error\"}\n";

// One frame as one line; the fallback line when it cannot be encoded (invalid UTF-8).
std::string encode(const Frame& frame);

// Where the work of a stream puts its lines, one frame each.
class Lines {
 public:
  explicit Lines(std::shared_ptr<AsyncEventStream<std::string>> out) : out_(std::move(out)) {}
  void write(const Frame& frame) { out_->yield(encode(frame)); }

 private:
  std::shared_ptr<AsyncEventStream<std::string>> out_;
};

using Work = std::function<boost::asio::awaitable<void>(Lines)>;

// Starts `work` on its own task and copies its lines to the body until it ends. An exception
// that escapes `work` becomes one error line. Never fails.
boost::asio::awaitable<void> run(Http::BodyWriter& writer, Work work);

// Copies a pull stream into the body: progress bars carry `id`. After a normal end `onSuccess`
// runs (before the body ends); after a failure one error line is written instead.
boost::asio::awaitable<void> pipe(std::shared_ptr<AsyncEventStream<PullProgress>> stream, std::string id,
                                  Http::BodyWriter& writer, std::function<boost::asio::awaitable<void>()> onSuccess = {});
// The same for a stream of status texts.
boost::asio::awaitable<void> pipe(std::shared_ptr<AsyncEventStream<std::string>> stream, Http::BodyWriter& writer,
                                  std::function<boost::asio::awaitable<void>()> onSuccess = {});

// A 200 "application/json" answer whose body is the lines of `work` (see `run`).
Http::Response response(Work work);

// The text of an exception as an error line shows it.
std::string describe(std::exception_ptr error);

}  // namespace keelbridge::DockerProgressFrame
