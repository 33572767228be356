#pragma once
// A request answered by an application, with a streamed body collected to its end.

#include <string>
#include <string_view>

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
};

inline CollectedResponse collectResponse(Http::Application& app, Http::Request& request) {
  CollectedResponse answer;
  app.runSync([&]() -> Http::awaitable<void> {
    auto response = co_await app.respond(request);
    answer.status = response.status;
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
