/*
 * Checks routing in process, with no socket. The fixture fills an application with routes, and
 * call() builds a request, drives the application's coroutine to its end and parses the JSON
 * answer, in which each handler names itself and lists its parameters. Tests outside the fixture
 * look at the steps around that path: how a pattern becomes a regular expression, and how a
 * request splits and decodes its target.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.hpp"

namespace {

using namespace keelbridge;
using kbtest::runAwaitable;

// A router holding a slice of the real route table, in its order; each handler answers with
// its name and the parameters it was given.
class RouterTest : public ::testing::Test {
 protected:
  // The error middleware goes in along with the router because call() parses every answer as JSON,
  // so an unmatched request has to come back as a JSON body too.
  void SetUp() override {
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    router = setRegexRouter(app);
    // Order matters where two patterns fit one path. A parameter becomes (.+), which also spans
    // slashes, so /services/{id} placed before /services/{id}/logs would take /services/x/logs
    // with the id "x/logs".
    const std::pair<const char*, const char*> table[] = {
        {"GET", "/_ping"},
        {"HEAD", "/_ping"},
        {"GET", "/containers/{id:.*}/archive"},
        {"HEAD", "/containers/{id:.*}/archive"},
        {"DELETE", "/containers/{id}"},
        {"GET", "/containers/{id}/json"},
        {"GET", "/containers/json"},
        {"DELETE", "/images/{name:.*}"},
        {"GET", "/images/json"},
        {"GET", "/images/{name:.*}/json"},
        {"GET", "/services/{id}/logs"},
        {"GET", "/services/{id}"},
        {"POST", "/containers/{id}/update"},
    };
    for (auto [method, pattern] : table) {
      std::string name = std::string(method) + " " + pattern;
      // The name is captured by copy, since the string of this loop pass is gone by the time a
      // request arrives.
      registerVersionedRoute(app, method, pattern, [name](Http::Request& request) -> Http::awaitable<Http::Response> {
        nlohmann::json body{{"route", name}};
        // The "params" key comes into being with the first parameter, so an answer without
        // parameters has no such key.
        for (const auto& [key, value] : request.parameters()) body["params"][key] = value;
        co_return Http::Response::json(200, body);
      });
    }
  }

  // Runs one request through middleware and router and returns its status with the parsed body.
  // The parser throws on a body that is not JSON, which fails the calling test.
  std::pair<unsigned, nlohmann::json> call(const std::string& method, const std::string& target) {
    Http::Request request(method, target, {}, nullptr, &app);
    auto response = runAwaitable(app.respond(request));
    return {response.status, nlohmann::json::parse(response.body())};
  }

  Http::Application app;
  std::shared_ptr<RegexRouter> router;
};

// The version is the first capture group and the first name, so groups and names pair up by
// position. An expression inside the braces is not carried over: {y:[0-9]+} turns into (.+) just
// as {x} does.
TEST(RegexRouterConversion, PatternsBecomeAnchoredExpressionsBehindTheVersionSegment) {
  struct Case {
    const char* pattern;
    const char* regex;
    std::vector<std::string> names;
  } cases[] = {
      {"/containers/{id}/json", R"(^(?:/v([0-9]+\.[0-9]+))?/containers/(.+)/json$)", {"version", "id"}},
      {"/images/{name:.*}/tag", R"(^(?:/v([0-9]+\.[0-9]+))?/images/(.+)/tag$)", {"version", "name"}},
      {"/_ping", R"(^(?:/v([0-9]+\.[0-9]+))?/_ping$)", {"version"}},
      {"/a/{x}/b/{y:[0-9]+}", R"(^(?:/v([0-9]+\.[0-9]+))?/a/(.+)/b/(.+)$)", {"version", "x", "y"}},
  };
  for (const auto& c : cases) {
    auto [regex, names] = RegexRouter::convertMobyRoutePatternToRegex(c.pattern);
    EXPECT_EQ(regex, c.regex) << c.pattern;
    EXPECT_EQ(names, c.names) << c.pattern;
  }
}

// The unclosed parenthesis makes the expression invalid. Registration has to throw before it
// touches the list, so that a failed call leaves no half-made route behind.
TEST(RegexRouterConversion, AnExpressionThatDoesNotCompileIsNotAppended) {
  RegexRouter router;
  EXPECT_THROW(router.registerRoute("GET", "/broken(", [](Http::Request&) -> Http::awaitable<Http::Response> {
    co_return Http::Response(200);
  }),
               std::invalid_argument);
  EXPECT_TRUE(router.routes().empty());
}

// The version needs both numbers and a lower-case v, so /v1/ and /V1.51/ match nothing. A trailing
// slash is part of the path: it defeats a pattern ending in /json, but a final parameter absorbs
// it, giving the id "abc/". Parameters arrive decoded, a%2Fb as a/b, while the invalid escape %zz
// stays as written. A known path with another method gives 404.
TEST_F(RouterTest, MatchesInRegistrationOrderWithAndWithoutVersion) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* route;  // empty for 404
    std::map<std::string, std::string> params;
  } cases[] = {
      {"GET", "/_ping", 200, "GET /_ping", {}},
      {"GET", "/v1.51/_ping", 200, "GET /_ping", {{"version", "1.51"}}},
      {"HEAD", "/_ping", 200, "HEAD /_ping", {}},
      {"GET", "/v1/containers/json", 404, "", {}},
      {"GET", "/V1.51/_ping", 404, "", {}},
      {"GET", "/containers/json/", 404, "", {}},
      {"GET", "/containers/json", 200, "GET /containers/json", {}},
      {"GET", "/v1.43/containers/json", 200, "GET /containers/json", {{"version", "1.43"}}},
      {"GET", "/containers/abc/json?all=1", 200, "GET /containers/{id}/json", {{"id", "abc"}}},
      {"GET", "/containers/a/b/json", 200, "GET /containers/{id}/json", {{"id", "a/b"}}},
      {"DELETE", "/containers/abc/", 200, "DELETE /containers/{id}", {{"id", "abc/"}}},
      {"DELETE", "/containers/a/b", 200, "DELETE /containers/{id}", {{"id", "a/b"}}},
      {"GET", "/images/library/alpine:3.19/json", 200, "GET /images/{name:.*}/json", {{"name", "library/alpine:3.19"}}},
      {"GET", "/images/json", 200, "GET /images/json", {}},
      {"GET", "/images/json/json", 200, "GET /images/{name:.*}/json", {{"name", "json"}}},
      {"DELETE", "/images/a%2Fb", 200, "DELETE /images/{name:.*}", {{"name", "a/b"}}},
      {"DELETE", "/images/bad%zz", 200, "DELETE /images/{name:.*}", {{"name", "bad%zz"}}},
      {"GET", "/services/x/logs", 200, "GET /services/{id}/logs", {{"id", "x"}}},
      {"GET", "/services/x", 200, "GET /services/{id}", {{"id", "x"}}},
      {"POST", "/containers/json", 404, "", {}},
      {"HEAD", "/containers/x/archive", 200, "HEAD /containers/{id:.*}/archive", {{"id", "x"}}},
      {"HEAD", "/info", 404, "", {}},
      {"PATCH", "/containers/x/update", 404, "", {}},
      {"get", "/_ping", 404, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto [status, body] = call(c.method, c.target);
    EXPECT_EQ(status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(body["message"], "Not Found");
      EXPECT_EQ(body["reason"], "Not Found");
      EXPECT_EQ(body["error"], true);
      continue;
    }
    EXPECT_EQ(body["route"], c.route);
    std::map<std::string, std::string> params;
    if (body.contains("params"))
      for (auto& [key, value] : body["params"].items()) params[key] = value.get<std::string>();
    EXPECT_EQ(params, c.params);
  }
}

// SetUp has already installed a router, so this is the second call. It has to hand back the same
// object, the one storage holds under RegexRouterKey.
TEST_F(RouterTest, SettingTheRouterTwiceDoesNotAddASecondMiddleware) {
  auto before = app.middleware().size();
  auto again = setRegexRouter(app);
  EXPECT_EQ(again, router);
  EXPECT_EQ(app.storage().require<RegexRouterKey>(), router);
  EXPECT_EQ(app.middleware().size(), before);
}

TEST_F(RouterTest, AFailingHandlerIsNotFollowedByALaterRoute) {
  RegexRouter& r = *router;
  // The co_return behind the throw is not reached, but it makes the lambda a coroutine, so the
  // exception is raised inside the awaited handler. The second route matches the same path, and
  // its 200 would show that matching had gone on after the failure.
  r.registerRoute("GET", "/fails/{id}", [](Http::Request&) -> Http::awaitable<Http::Response> {
    throw Http::HttpError(409, "conflict here");
    co_return Http::Response(200);
  });
  r.registerRoute("GET", "/fails/{id}", [](Http::Request&) -> Http::awaitable<Http::Response> {
    co_return Http::Response(200);
  });
  auto [status, body] = call("GET", "/fails/x");
  EXPECT_EQ(status, 409u);
  EXPECT_EQ(body["message"], "conflict here");
}

}  // namespace

namespace {

// The path ends at the question mark and the fragment is dropped, so the last value is "2" and not
// "2#frag". For a repeated name query() gives the first value and queryAll() gives them in order.
// A name without an equals sign has an empty value, a plus becomes a space, and the target *
// yields the path /.
TEST(RequestTarget, PathAndDecodedQuery) {
  keelbridge::Http::Request request("GET", "/v1.43/containers/json?filters=%7B%22a%22%3A1%7D&all=1&flag&x=a+b&all=2#frag");
  EXPECT_EQ(request.path(), "/v1.43/containers/json");
  EXPECT_EQ(request.query("filters"), R"({"a":1})");
  EXPECT_EQ(request.query("all"), "1");
  EXPECT_EQ(request.queryAll("all"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(request.query("flag"), "");
  EXPECT_EQ(request.query("x"), "a b");
  EXPECT_FALSE(request.hasQuery("nope"));
  EXPECT_EQ(keelbridge::Http::Request("GET", "*").path(), "/");
  EXPECT_EQ(keelbridge::Http::Request("GET", "/a%zz?q=%zz").query("q"), "%zz");
}

}  // namespace
