#pragma once
// The middleware chain: each middleware gets the request and the rest of the chain.

#include <functional>
#include <memory>

#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge::Http {

using Next = std::function<awaitable<Response>(Request&)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual awaitable<Response> respond(Request& request, Next next) = 0;
};

// Logs every request: method and path at info level; at debug level the query too, with the
// values of parameters that may carry secrets replaced by "***".
class RequestLoggingMiddleware : public Middleware {
 public:
  awaitable<Response> respond(Request& request, Next next) override;
};

// Renders a thrown error as {"error": true, "reason": text}: HttpError with its status and
// reason, anything else with 500 and its text. Cancellation passes through.
class ErrorRenderingMiddleware : public Middleware {
 public:
  awaitable<Response> respond(Request& request, Next next) override;
  static Response render(unsigned status, const std::string& reason);
};

// The request target fit for a log: the path, and the query only when `withQuery`, with the
// values of `buildargs`, credential-like and registry parameters replaced by "***".
std::string loggableTarget(std::string_view target, bool withQuery);

// True when the exception is the cancellation of the request's task (the client left).
bool isCancellation(std::exception_ptr error);

}  // namespace keelbridge::Http
