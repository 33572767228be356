/*
 * Tests the HTTP side from the static route table up to a fully configured application. The
 * fixture registers the table in a router, and requests then run through the middleware
 * in-process, without a network connection. Matching is also checked directly on the router,
 * because the order of rows decides which one serves a path. The Configure tests build the
 * application from environment variables and occupied UDP ports, then inspect what it put in its
 * storage. They change HOME and the DNS port variable for the whole process, so they must not run
 * side by side in one process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <hostservice/fake/FakeHost.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Http/Application.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Routes/RouteTable.hpp"
#include "TestSupport.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "configure.hpp"

using namespace keelbridge;

namespace {

// The body is JSON null when the response was empty, as it is for HEAD requests.
struct Answer {
  unsigned status;
  nlohmann::json body;
};

// Sends one request through the middleware and the router and waits for the answer. The coroutine
// writes to locals of this function by reference, which works because runSync returns only when it
// has finished.
Answer call(Http::Application& app, const std::string& method, const std::string& target) {
  Http::Request request(method, target, {}, nullptr, &app);
  std::optional<Http::Response> response;
  app.runSync([&]() -> Http::awaitable<void> { response.emplace(co_await app.respond(request)); });
  // Parsing an empty text would throw, so an empty body is turned into a null value first.
  nlohmann::json body = response->body().empty() ? nlohmann::json() : nlohmann::json::parse(response->body());
  return {response->status, body};
}

// A concrete path for a pattern: every placeholder becomes "x".
std::string pathFor(const std::string& pattern) { return std::regex_replace(pattern, std::regex(R"(\{[^}]*\})"), "x"); }

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.startThreads(2);
    // The error middleware goes in front so that exceptions from routing and handlers pass through
    // it and become JSON answers with a message.
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    router = setRegexRouter(app);
    // Container routes reach an empty in-memory host; the other services stay unset.
    RouteServices services;
    services.containerService = std::make_shared<ClientContainerService>(hostservice::fake::FakeHost::make());
    registerRoutes(app, services);
  }
  Http::Application app;
  // Kept so that tests can ask which row matches a path without sending a request.
  std::shared_ptr<RegexRouter> router;
};

}  // namespace

TEST_F(RouteTableTest, CountAndOrder) {
  const auto& table = routeTable();
  // Both sizes are asserted before the loop, which indexes the two lists together.
  ASSERT_EQ(table.size(), 102u);
  ASSERT_EQ(router->routes().size(), 102u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(router->routes()[i].method, table[i].method) << i;
    EXPECT_EQ(router->routes()[i].pattern, table[i].pattern) << i;
  }
  // Row numbers count from 1, so row 1 is table[0].
  auto row = [&](int number) { return std::string(table[number - 1].method) + " " + table[number - 1].pattern; };
  const std::pair<int, const char*> expected[] = {
      {1, "GET /_ping"},
      {2, "HEAD /_ping"},
      {11, "HEAD /containers/{id:.*}/archive"},
      {20, "GET /containers/json"},
      {41, "GET /images/{name:.*}/json"},
      {71, "GET /plugins/{name}/json"},
      {83, "GET /services/{id}/logs"},
      {84, "GET /services/{id}"},
      {87, "GET /tasks/{id}/logs"},
      {88, "GET /tasks/{id}"},
      {101, "GET /system/df"},
      {102, "GET /version"},
  };
  // Order matters where patterns overlap. A placeholder such as {id} also takes slashes, so
  // /services/{id}/logs (83) must stand before /services/{id} (84); otherwise the shorter pattern
  // would serve /services/x/logs.
  for (auto [number, text] : expected) EXPECT_EQ(row(number), text) << number;
}

TEST_F(RouteTableTest, EveryRouteAnswersWithAndWithoutVersion) {
  for (const auto& row : routeTable()) {
    const std::string path = pathFor(row.pattern);
    // Each row is reached by its own concrete path, unless an earlier row of the same method
    // already takes it.
    auto match = router->match(row.method, path);
    ASSERT_TRUE(match) << row.pattern;
    if (match->route->pattern != row.pattern) continue;

    // Each path is tried as it is and behind a version prefix, which must not change the route.
    for (const std::string& target : {path, "/v1.43" + path}) {
      auto answer = call(app, row.method, target);
      EXPECT_NE(answer.status, 0u) << row.pattern;
      // Built routes may succeed here (/version needs nothing); every failure is a Docker error.
      if (answer.status < 400 && row.make) continue;
      // A row without a handler gets here even when it answered with success, and fails on this
      // line.
      EXPECT_GE(answer.status, 400u) << row.pattern;
      // A HEAD answer carries no body, so there is no message to check.
      if (std::string(row.method) == "HEAD") continue;
      ASSERT_TRUE(answer.body.is_object()) << row.pattern;
      ASSERT_TRUE(answer.body.contains("message")) << row.pattern;
      // The message of an unbuilt row names the registered pattern, not the path that was
      // requested.
      if (!row.make) {
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body["message"], std::string("Method ") + row.method + " to " + row.pattern +
                                              " is not implemented by keelbridge at the moment");
      }
    }
  }
}

TEST_F(RouteTableTest, FixedAnswers) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* message;
  };
  // Some rows have a text of their own, and the rest fall back to the general message. That one
  // shows the pattern: /containers/x/unpause is reported as /containers/{id}/unpause. The
  // /v1.24/nodes case checks a fixed text behind a version prefix.
  const std::vector<Case> cases{
      {"GET", "/plugins/x/json", 404, "plugin \"x\" not found"},
      {"GET", "/plugins/privileges", 500,
       "Method GET to /plugins/privileges is not implemented by keelbridge at the moment"},
      {"DELETE", "/plugins/x", 500, "Method DELETE to /plugins/{name} is not implemented by keelbridge at the moment"},
      {"POST", "/session", 500, "Interactive session is not supported in Apple container"},
      {"POST", "/containers/x/pause", 500, "Pausing container is not supported in Apple container"},
      {"POST", "/containers/x/unpause", 500,
       "Method POST to /containers/{id}/unpause is not implemented by keelbridge at the moment"},
      {"GET", "/containers/x/changes", 500,
       "Method GET to /containers/{id}/changes is not implemented by keelbridge at the moment"},
      {"GET", "/v1.24/nodes", 500, "Swarm is not supported in Apple container"},
      {"POST", "/networks/n/disconnect", 501,
       "network connect/disconnect is not supported by Apple container: cannot detach a network from a container "
       "after it was created"},
      {"POST", "/commit", 500, "Method POST to /commit is not implemented by keelbridge at the moment"},
  };
  for (const auto& c : cases) {
    auto answer = call(app, c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body["message"], c.message) << c.target;
  }
}

TEST_F(RouteTableTest, WhichRowServesAPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no row
  };
  // DELETE /containers/a/b is served by /containers/{id}, so the placeholder takes "a/b" whole. In
  // /images/json/json the first "json" is the image name. The method is part of the match:
  // /containers/json exists for GET, yet a POST to it finds no row.
  const std::vector<Case> cases{
      {"GET", "/containers/abc/json", "/containers/{id}/json"},
      {"GET", "/v1.43/containers/json", "/containers/json"},
      {"GET", "/containers/json", "/containers/json"},
      {"GET", "/services/x/logs", "/services/{id}/logs"},
      {"GET", "/tasks/x/logs", "/tasks/{id}/logs"},
      {"DELETE", "/containers/a/b", "/containers/{id}"},
      {"GET", "/images/json/json", "/images/{name:.*}/json"},
      {"GET", "/images/json", "/images/json"},
      {"HEAD", "/_ping", "/_ping"},
      {"HEAD", "/containers/x/archive", "/containers/{id:.*}/archive"},
      {"HEAD", "/info", nullptr},
      {"PATCH", "/containers/x/update", nullptr},
      {"POST", "/containers/json", nullptr},
  };
  for (const auto& c : cases) {
    auto match = router->match(c.method, c.path);
    if (!c.pattern) {
      EXPECT_FALSE(match) << c.method << " " << c.path;
      // A known path with the wrong method is answered with 404, just like an unknown path.
      EXPECT_EQ(call(app, c.method, c.path).status, 404u);
    } else {
      ASSERT_TRUE(match) << c.method << " " << c.path;
      EXPECT_EQ(match->route->pattern, c.pattern) << c.path;
    }
  }
}

namespace {
// Binds UDP ports on loopback so that the DNS server finds none free.
struct TakenPorts {
  std::vector<int> fds;
  // Stays 0 if no free run of ports was found.
  int first = 0;
  explicit TakenPorts(int count) {
    // Looks for a run of consecutive free ports, and the first complete run ends the loop. With a
    // count of 10 it tries 30000 to 30009; if 30004 is taken, the four sockets already bound are
    // closed and the search goes on at 30097.
    for (int base = 30000; base < 60000 && fds.empty(); base += 97) {
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(base + i));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(fd);
          for (int f : fds) ::close(f);
          // Clearing the list is what keeps the outer loop going, since a non-empty list means
          // success.
          fds.clear();
          break;
        }
        fds.push_back(fd);
      }
      if (!fds.empty()) first = base;
    }
  }
  ~TakenPorts() {
    for (int f : fds) ::close(f);
  }
};

// Starts the worker threads and then waits for configure() to complete, so callers can read the
// storage straight away.
void configureApp(Http::Application& app, std::optional<std::string> dnsUpstream = std::nullopt) {
  app.startThreads(2);
  app.runSync([&]() -> Http::awaitable<void> { co_await configure(app, dnsUpstream); });
}
}  // namespace

TEST(Configure, BuildsTheApplication) {
  test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  // The probe stays bound for the whole test, and the server is pointed at the port after it.
  TakenPorts probe(1);  // a free region: the port after it is likely free as well
  const int port = probe.first + 1;
  ::setenv("KEELBRIDGE_DNS_PORT", std::to_string(port).c_str(), 1);
  Http::Application app;
  configureApp(app);

  EXPECT_EQ(app.maxBodySize(), 64ull * 1024 * 1024);
  ASSERT_GE(app.middleware().size(), 2u);
  // The error middleware must be outermost and the router innermost, so that a failure in routing
  // passes back through the former.
  EXPECT_TRUE(dynamic_cast<DockerErrorMiddleware*>(app.middleware().front().get()));
  EXPECT_TRUE(dynamic_cast<RegexRoutingMiddleware*>(app.middleware().back().get()));
  EXPECT_EQ(app.storage().require<RegexRouterKey>()->routes().size(), 102u);
  EXPECT_TRUE(app.storage().contains<EventBroadcasterKey>());
  EXPECT_EQ(app.storage().require<AppleContainerAppSupportUrlKey>(),
            home.path() / "Library/Application Support/com.apple.container");
  auto dns = app.storage().require<KeelbridgeDNSServerKey>();
  ASSERT_TRUE(dns->boundPort());
  // The server may have moved on to a higher port if the requested one was taken, so only a lower
  // bound holds.
  EXPECT_GE(*dns->boundPort(), port);
  EXPECT_FALSE(dns->upstream().hasConfiguredUpstream);
  // The manager must be given the port that was really bound, which can differ from the one in the
  // environment.
  EXPECT_EQ(app.storage().require<NetworkDNSManagerKey>()->dnsPort, *dns->boundPort());
  EXPECT_EQ(app.storage().require<HealthCheckManagerKey>()->intervalFloorNs(), 1'000'000'000u);
  ::unsetenv("KEELBRIDGE_DNS_PORT");
}

TEST(Configure, NoFreeDNSPortStillServesTheAPI) {
  test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  TakenPorts taken(10);
  // With fewer than ten ports held, the server could find a free one and the checks below would
  // mean nothing.
  ASSERT_EQ(taken.fds.size(), 10u);
  ::setenv("KEELBRIDGE_DNS_PORT", std::to_string(taken.first).c_str(), 1);
  Http::Application app;
  configureApp(app);
  EXPECT_EQ(app.storage().require<RegexRouterKey>()->routes().size(), 102u);
  EXPECT_TRUE(app.storage().contains<EventBroadcasterKey>());
  // Without a DNS port, the DNS server, the network manager and the health check manager are all
  // absent from the storage. Code that reads these keys must allow for that.
  EXPECT_FALSE(app.storage().contains<KeelbridgeDNSServerKey>());
  EXPECT_FALSE(app.storage().contains<NetworkDNSManagerKey>());
  EXPECT_FALSE(app.storage().contains<HealthCheckManagerKey>());
  ::unsetenv("KEELBRIDGE_DNS_PORT");
}

TEST(Configure, ExplicitDNSUpstream) {
  test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::unsetenv("KEELBRIDGE_DNS_UPSTREAM");
  TakenPorts probe(1);
  const int port = probe.first + 1;
  ::setenv("KEELBRIDGE_DNS_PORT", std::to_string(port).c_str(), 1);
  {
    // Each block has its own application, which is destroyed at the closing brace, so that the
    // next one can bind the same port.
    Http::Application app;
    configureApp(app, std::string("9.9.9.9:5353"));
    auto upstream = app.storage().require<KeelbridgeDNSServerKey>()->upstream();
    EXPECT_EQ(upstream.host, "9.9.9.9");
    EXPECT_EQ(upstream.port, 5353);
    EXPECT_TRUE(upstream.hasConfiguredUpstream);
  }
  {
    // Pointing back at the server itself: replaced by the fallback on port 53 (no gateway here).
    Http::Application app;
    configureApp(app, "127.0.0.1:" + std::to_string(port));
    auto dns = app.storage().require<KeelbridgeDNSServerKey>();
    // The exact port is required here. Had the server moved to another one, the upstream would no
    // longer point back at it, and the fallback would not be tested.
    ASSERT_EQ(dns->boundPort(), port);
    EXPECT_EQ(dns->upstream().host, fallbackUpstreamHost);
    EXPECT_EQ(dns->upstream().port, 53);
  }
  {
    Http::Application app;
    configureApp(app, std::string("AUTO"));
    // The word is accepted in upper case, and asking for automatic choice counts as a configured
    // upstream, unlike passing no value at all.
    EXPECT_TRUE(app.storage().require<KeelbridgeDNSServerKey>()->upstream().hasConfiguredUpstream);
  }
  ::unsetenv("KEELBRIDGE_DNS_PORT");
}
