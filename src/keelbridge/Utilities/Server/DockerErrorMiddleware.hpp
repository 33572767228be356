#pragma once
// The outermost middleware: every answer of status 400 or above carries a JSON object with
// "message"; errors that reach it are rendered as {"message", "error": true, "reason"}.

#include <string>

#include "Http/Headers.hpp"
#include "Http/Middleware.hpp"

namespace keelbridge {

class DockerErrorMiddleware : public Http::Middleware {
 public:
  Http::awaitable<Http::Response> respond(Http::Request& request, Http::Next next) override;

  // `status` with `headers`, Content-Type "application/json" and the Docker error body.
  static Http::Response makeDockerError(unsigned status, const std::string& message,
                                        Http::Headers headers = {});
  // The answer itself when it already carries "message"; otherwise one that does.
  static Http::Response ensureMessageField(Http::Response response);
};

}  // namespace keelbridge
