#pragma once
// A request answered by an application, with a streamed body collected to its end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge::test {

// Collects what is written; with a delay, each write takes that long (a slow client).
class CollectingWriter : public Http::BodyWriter {
 public:
  Http::awaitable<void> write(std::string_view bytes) override {
    body.append(bytes);
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  bool isOpen() const override { return true; }
  Http::awaitable<void> waitUntilClosed() override { co_return; }
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct CollectedResponse {
  unsigned status = 0;
  std::string body;
  std::string contentType;
  nlohmann::json json() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }
  // The body's lines (a JSON stream), each parsed; the last must be terminated.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::size_t start = 0;
    for (auto end = body.find('\n'); end != std::string::npos; start = end + 1, end = body.find('\n', start))
      out.push_back(nlohmann::json::parse(body.substr(start, end - start)));
    EXPECT_EQ(start, body.size()) << "unterminated line";
    return out;
  }
};

inline CollectedResponse collectResponse(Http::Application& app, Http::Request& request,
                                         std::chrono::milliseconds writeDelay = {}) {
  CollectedResponse answer;
  app.runSync([&]() -> Http::awaitable<void> {
    auto response = co_await app.respond(request);
    answer.status = response.status;
    answer.contentType = std::string(response.headers.get("Content-Type").value_or(""));
    if (response.bodyKind() == Http::Response::BodyKind::stream) {
      CollectingWriter writer;
      writer.delay = writeDelay;
      co_await response.streamBody()(writer);
      answer.body = writer.body;
    } else {
      answer.body = response.body();
    }
  });
  return answer;
}

}  // namespace keelbridge::test
