/*
 * Checks that answers with status 400 and above leave the middleware chain as JSON with a message,
 * and that lower ones pass unchanged. Each case puts a handler into an `ErrorChain`, which runs an
 * in-memory GET through the application without a socket, and then compares status, headers and
 * body. The handler either returns a prepared answer, built by `withBody` and wrapped by
 * `answering`, or throws. The last test compares two kinds of fixed answers with their exact text
 * and sends one through the same chain.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "TestSupport.hpp"
#include "Utilities/Server/DockerErrorResponse.hpp"

namespace {

using namespace keelbridge;
using kbtest::runAwaitable;

// The chain as configuration builds it, with one route whose answer each case picks.
class ErrorChain {
 public:
  // Puts the error middleware in front of the router, so that both an answer returned by `handler`
  // and an exception thrown from it pass through the middleware on the way out.
  explicit ErrorChain(RouteHandler handler) {
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    registerVersionedRoute(app, "GET", "/x", std::move(handler));
  }
  // The request is a local that outlives the coroutine, because `runAwaitable` returns only once
  // the answer is there. An exception the chain does not turn into an answer reaches the caller,
  // which the cancellation test relies on.
  Http::Response get(const std::string& target = "/x") {
    Http::Request request("GET", target, {}, nullptr, &app);
    return runAwaitable(app.respond(request));
  }
  Http::Application app;
};

// The answer is captured by value and copied on each call. It lives in the handler object and not
// in the coroutine frame, so the handler must outlive the coroutine it starts.
RouteHandler answering(Http::Response response) {
  return [response](Http::Request&) -> Http::awaitable<Http::Response> { co_return response; };
}

// `X-Kept` is a marker: finding it later shows that rewriting the body leaves unrelated headers
// alone.
Http::Response withBody(unsigned status, std::string body, std::string contentType = "text/plain") {
  Http::Response response(status, {{"X-Kept", "yes"}, {"Content-Type", contentType}}, std::move(body));
  return response;
}

// A JSON object keeps its members and gains only a missing `message`, taken from `reason` if that
// is text and otherwise "error": `{"reason":5}` gets "error", `{"reason":"bad"}` gets "bad". Any
// other body, an array included, is treated as text and replaced by an object of three members.
// Empty or invalid UTF-8 text becomes "error". A `message` already present, even null, means the
// body is not touched.
TEST(DockerErrorMiddleware, AnswersOf400AndAboveCarryAMessage) {
  struct Case {
    const char* name;
    Http::Response answer;
    unsigned status;
    nlohmann::json expected;  // null: the body must pass byte for byte
  } cases[] = {
      {"existing message kept", withBody(409, R"({"message":"busy","x":1})", "application/json"), 409, nullptr},
      {"null message kept", withBody(409, R"({"message":null})", "application/json"), 409, nullptr},
      {"empty body", withBody(404, ""), 404, {{"message", "error"}, {"error", true}, {"reason", "error"}}},
      {"plain text", withBody(500, "disk on fire"), 500,
       {{"message", "disk on fire"}, {"error", true}, {"reason", "disk on fire"}}},
      {"numeric reason", withBody(400, R"({"reason":5})", "application/json"), 400, {{"reason", 5}, {"message", "error"}}},
      {"text reason", withBody(400, R"({"reason":"bad","error":true})"), 400,
       {{"reason", "bad"}, {"error", true}, {"message", "bad"}}},
      {"empty object", withBody(400, "{}"), 400, {{"message", "error"}}},
      {"array is text", withBody(400, "[1,2]"), 400, {{"message", "[1,2]"}, {"error", true}, {"reason", "[1,2]"}}},
      {"invalid utf-8", withBody(500, std::string("\xff\xfe", 2)), 500,
       {{"message", "error"}, {"error", true}, {"reason", "error"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string original = c.answer.body();
    ErrorChain chain(answering(c.answer));
    auto response = chain.get();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("X-Kept").value_or(""), "yes");
    if (c.expected.is_null()) {
      EXPECT_EQ(response.body(), original);
      EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/json");
      continue;
    }
    EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/json");
    // The plain-text type must be replaced, not joined by a second header with the JSON type.
    EXPECT_EQ(response.headers.all("Content-Type").size(), 1u);
    // Parsed values are compared, so member order and spacing don't matter here, unlike in the
    // byte-for-byte cases above.
    EXPECT_EQ(nlohmann::json::parse(response.body()), c.expected);
  }
}

// The stream is replaced by a body of plain bytes, with the same "error" message that an empty
// body gets.
TEST(DockerErrorMiddleware, StreamedErrorBodiesBecomeTheErrorText) {
  ErrorChain chain(answering(Http::Response::stream(
      500, [](Http::BodyWriter&) -> Http::awaitable<void> { co_return; }, "text/plain")));
  auto response = chain.get();
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.bodyKind(), Http::Response::BodyKind::bytes);
  EXPECT_EQ(nlohmann::json::parse(response.body())["message"], "error");
}

// 399 is the last status below the limit. The body is not JSON, so it would be rewritten if the
// status were one higher.
TEST(DockerErrorMiddleware, AnswersBelow400AreNeverTouched) {
  for (unsigned status : {200u, 204u, 301u, 399u}) {
    ErrorChain chain(answering(withBody(status, "not json")));
    auto response = chain.get();
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body(), "not json");
    EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "text/plain");
  }
}

// An `HttpError` keeps its own status and reason; another exception becomes a 500 with its
// `what()` text. Either way the text appears in both `message` and `reason`.
TEST(DockerErrorMiddleware, ThrownErrorsAreRendered) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    unsigned status;
    std::string text;
  } cases[] = {
      {"http error", [] { throw Http::HttpError(404, "No such container: abc"); }, 404, "No such container: abc"},
      {"other error", [] { throw std::runtime_error("boom"); }, 500, "boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The `co_return` makes this lambda a coroutine, so the exception surfaces when the handler is
    // awaited and not when it is called.
    ErrorChain chain([raise = c.raise](Http::Request&) -> Http::awaitable<Http::Response> {
      raise();
      co_return Http::Response(200);
    });
    auto response = chain.get();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/json");
    auto body = nlohmann::json::parse(response.body());
    EXPECT_EQ(body, (nlohmann::json{{"message", c.text}, {"error", true}, {"reason", c.text}}));
  }
}

// `system_error` derives from `std::runtime_error`, so without special treatment an aborted
// operation would be answered with a 500 like the "boom" case above. It has to travel on to the
// caller instead.
TEST(DockerErrorMiddleware, CancellationIsNotRendered) {
  ErrorChain chain([](Http::Request&) -> Http::awaitable<Http::Response> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Http::Response(200);
  });
  EXPECT_THROW(chain.get(), boost::system::system_error);
}

// Clients get these bodies as exact text, so even the space after the colon counts.
// `NotImplemented::respond` takes the path first and the method second, while its message names
// them the other way round.
TEST(FixedAnswers, NotSupportedAndNotImplementedTexts) {
  auto swarm = AppleContainerNotSupported::respond("Swarm");
  EXPECT_EQ(swarm.status, 500u);
  EXPECT_EQ(swarm.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(swarm.body(), R"({"message": "Swarm is not supported in Apple container"})");

  auto changes = NotImplemented::respond("/containers/{id}/changes", "GET");
  EXPECT_EQ(changes.status, 500u);
  EXPECT_EQ(changes.body(),
            R"({"message": "Method GET to /containers/{id}/changes is not implemented by keelbridge at the moment"})");

  // Both already carry a message, so the chain passes them through byte for byte.
  ErrorChain chain(answering(NotImplemented::respond("/plugins/{name}", "DELETE")));
  EXPECT_EQ(chain.get().body(), NotImplemented::respond("/plugins/{name}", "DELETE").body());
}

}  // namespace
