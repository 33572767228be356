#pragma once
// A request answered by an application, with a streamed body collected to its end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge::test {

class CollectingWriter : public Http::BodyWriter {
 public:
  Http::awaitable<void> write(std::string_view bytes) override {
    body.append(bytes);
    co_return;
  }
  bool isOpen() const override { return true; }
  Http::awaitable<void> waitUntilClosed() override { co_return; }
  std::string body;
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

inline CollectedResponse collectResponse(Http::Application& app, Http::Request& request) {
  CollectedResponse answer;
  app.runSync([&]() -> Http::awaitable<void> {
    auto response = co_await app.respond(request);
    answer.status = response.status;
    answer.contentType = std::string(response.headers.get("Content-Type").value_or(""));
    if (response.bodyKind() == Http::Response::BodyKind::stream) {
      CollectingWriter writer;
      co_await response.streamBody()(writer);
      answer.body = writer.body;
    } else {
      answer.body = response.body();
    }
  });
  return answer;
}

}  // namespace keelbridge::test
