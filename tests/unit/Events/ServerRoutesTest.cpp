/*
 * Exercises the ping, version and event stream endpoints over a real socket, with a fake host
 * behind them. The fixture stores one broadcaster in the application's storage, and the tests
 * publish through it and watch its subscriber count to see streams begin and end. A subscription
 * starts some time after the request is sent, so tests that publish first wait for the count to
 * rise. Two tests work without the fixture: one leaves the broadcaster out and the other calls the
 * ping function directly.
 */
#include <gtest/gtest.h>

#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <thread>

#include "../Http/TestSupport.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Routes/Server/EventsRoute.hpp"
#include "Routes/Server/PingRoute.hpp"

using namespace keelbridge;
using kbtest::RawClient;

namespace {

std::string request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class ServerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    host = hostservice::fake::FakeHost::make();
    broadcaster = std::make_shared<EventBroadcaster>();
    // The events route needs the broadcaster from this storage; the test without one shows that it
    // answers 500 instead.
    server.app.storage().set<EventBroadcasterKey>(broadcaster);
    HealthCheckPingRoute::boot(server.app, host);
    VersionRoute::boot(server.app);
    EventsRoute::boot(server.app);
    server.start();
  }
  kbtest::Reply call(const std::string& method, const std::string& path) {
    RawClient client(server.socketPath);
    EXPECT_TRUE(client.send(request(method, path)));
    // Each call opens its own connection. The reply to HEAD has no body even if its headers
    // announce one, so the reader has to be told.
    return client.readReply(method == "HEAD");
  }

  std::shared_ptr<hostservice::fake::FakeHost> host;
  std::shared_ptr<EventBroadcaster> broadcaster;
  // Declared last, so the server is destroyed first, while the host and the broadcaster its routes
  // use still exist.
  kbtest::TestServer server;
};

}  // namespace

TEST_F(ServerRoutes, PingAnswersWithItsHeadersBehindAnyVersion) {
  for (std::string method : {"GET", "HEAD"}) {
    for (std::string prefix : {"", "/v1.32", "/v1.51"}) {
      SCOPED_TRACE(method + " " + prefix);
      auto reply = call(method, prefix + "/_ping");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, method == "GET" ? "OK" : "");
      auto lines = RawClient::headerLines(reply.head);
      auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      };
      EXPECT_TRUE(has("Api-Version: 1.51"));
      // The value of this header is empty, and the blank after the colon may or may not be kept.
      EXPECT_TRUE(has("Builder-Version: ") || has("Builder-Version:"));
      EXPECT_TRUE(has("Docker-Experimental: false"));
      EXPECT_TRUE(has("OSType: linux"));  // the CLI sends --device only when it reads it
      EXPECT_TRUE(has("Cache-Control: no-cache, no-store, must-revalidate"));
      EXPECT_TRUE(has("Pragma: no-cache"));
    }
  }
  // Two methods times three prefixes make six requests, and each one must reach the host: HEAD
  // does so too and no answer is reused.
  EXPECT_EQ(host->callCount("health.ping"), 6u);
}

TEST_F(ServerRoutes, PingFailsWhenTheHostServiceDoesNotAnswer) {
  // No error and a stall flag make the ping hang, and the count of -1 keeps the fault in place
  // until clearFaults. The route's own time limit has to end the wait.
  host->inject("health.ping", {std::nullopt, true, std::chrono::milliseconds(0), -1});
  auto started = std::chrono::steady_clock::now();
  auto reply = call("GET", "/_ping");
  EXPECT_EQ(reply.status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_NE(nlohmann::json::parse(reply.body).at("message").get<std::string>(), "");

  host->clearFaults();
  host->inject("health.ping", {hostservice::HostError(hostservice::ErrorCode::interrupted, "down"), false,
                               std::chrono::milliseconds(0), 1});
  // Here the host answers at once with an error, which must give the same status as a ping that
  // hangs.
  EXPECT_EQ(call("GET", "/_ping").status, 500);
  // /version never asks the host service.
  host->inject("health.ping", {std::nullopt, true, std::chrono::milliseconds(0), -1});
  EXPECT_EQ(call("GET", "/version").status, 200);
}

TEST_F(ServerRoutes, VersionDocument) {
  auto reply = call("GET", "/v1.40/version");
  ASSERT_EQ(reply.status, 200);
  auto doc = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // The parser keeps the order of keys, so this checks their order as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"Platform", "Components", "Version", "ApiVersion", "MinAPIVersion",
                                            "GitCommit", "Os", "Arch", "KernelVersion", "Experimental",
                                            "BuildTime"}));
  EXPECT_EQ(doc["Platform"]["Name"], "keelbridge");
  EXPECT_EQ(doc["Components"][0]["Name"], "keelbridge");
  EXPECT_EQ(doc["ApiVersion"], "1.51");
  EXPECT_EQ(doc["Version"], "1.51");
  EXPECT_EQ(doc["MinAPIVersion"], "1.32");
  EXPECT_EQ(doc["Experimental"], true);
  EXPECT_FALSE(doc["KernelVersion"].get<std::string>().empty());
}

TEST_F(ServerRoutes, EventsStreamLiveEventsAsLines) {
  // Published before anyone subscribes. Even with since=0 it must not be replayed, which is
  // checked on the first chunk below.
  broadcaster->broadcast(DockerEvent::make("before", "container", "create", {}));
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(request("GET", "/events?since=0&filters=%7B%7D")));
  auto head = client.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("200"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(head.find("chunked"), std::string::npos);
  // The headers have to arrive before the first event, so a client can tell that the stream is
  // open while nothing happens.
  EXPECT_EQ(client.read(1, std::chrono::milliseconds(200)), "");  // nothing until an event

  // An event reaches only those subscribed when it is published, and the headers alone do not
  // prove that the subscription exists yet. The wait is limited to about half a second.
  for (int i = 0; i < 50 && broadcaster->subscriberCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  broadcaster->broadcast(DockerEvent::simpleEvent("abc", "container", "start", "docker.io/library/alpine", "web"));
  // The event's own newline is followed by the line end that closes an HTTP chunk, so this reads
  // exactly up to the end of one chunk.
  auto chunk = client.readUntil("\n\r\n");
  EXPECT_EQ(chunk.find("before"), std::string::npos);
  // The chunk starts with its size in hexadecimal, so the JSON is cut out from the first brace up
  // to the newline.
  auto start = chunk.find("{");
  ASSERT_NE(start, std::string::npos);
  auto line = chunk.substr(start, chunk.find('\n', start) - start);
  // Slashes are written as "\/". Parsing would undo the escape, so it is checked on the raw text.
  EXPECT_NE(line.find(R"(docker.io\/library\/alpine)"), std::string::npos);
  auto event = nlohmann::json::parse(line);
  EXPECT_EQ(event["Action"], "start");
  EXPECT_EQ(event["Actor"]["Attributes"]["name"], "web");

  // The client leaves: its subscription goes away.
  client.close();
  for (int i = 0; i < 200 && broadcaster->subscriberCount() != 0; ++i) {
    // Publishing while waiting makes the server write to the closed connection. The idle case,
    // with nothing written, has its own test.
    broadcaster->broadcast(DockerEvent::make("x", "network", "create", {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);
}

TEST(EventsRouteWithoutBroadcaster, Answers500) {
  kbtest::TestServer server;
  EventsRoute::boot(server.app);
  server.start();
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(request("GET", "/events")));
  auto reply = client.readReply();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(nlohmann::json::parse(reply.body)["message"], "EventBroadcaster not configured");
}

TEST_F(ServerRoutes, EventsEndAtTheUntilBound) {
  // A bound in the past: nothing to replay, the body ends at once.
  auto past = std::to_string(std::time(nullptr) - 60);
  // The bound is given once as Unix seconds, once together with since, and once as a date with
  // time. All three lie in the past, so the reply must be complete and empty.
  for (const std::string& query : std::vector<std::string>{"?until=" + past, "?since=0&until=" + past, "?until=2001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(query);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(request("GET", "/events" + query)));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);

  // A bound ahead: the events published until then, then the end.
  RawClient client(server.socketPath);
  // One second ahead with a fraction, since to_string writes six decimals. This leaves time to
  // subscribe and publish before the stream ends.
  auto soon = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 1.0;
  ASSERT_TRUE(client.send(request("GET", "/events?until=" + std::to_string(soon))));
  for (int i = 0; i < 100 && broadcaster->subscriberCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  broadcaster->broadcast(DockerEvent::make("inside", "container", "start", {}));
  // readReply returns only when the body is complete, so getting past this line already shows that
  // the server ended the stream at the bound.
  auto reply = client.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"inside\""), std::string::npos);
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);

  // An unreadable bound is ignored: the stream stays open.
  RawClient open(server.socketPath);
  ASSERT_TRUE(open.send(request("GET", "/events?until=soon")));
  open.readUntil("\r\n\r\n");
  // Reads for 300 ms without expecting anything. A stream that had taken the unreadable bound as
  // already passed would have ended by then.
  open.readToEnd(std::chrono::milliseconds(300));
  EXPECT_FALSE(open.atEnd());
  EXPECT_EQ(broadcaster->subscriberCount(), 1u);
  open.close();
  for (int i = 0; i < 400 && broadcaster->subscriberCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);
}

TEST_F(ServerRoutes, EventsSubscriptionEndsWhenTheClientLeavesWhileIdle) {
  {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(request("GET", "/events")));
    client.readUntil("\r\n\r\n");
    for (int i = 0; i < 100 && broadcaster->subscriberCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes sure that there was a subscription to lose; otherwise the final check for zero would
    // pass without testing anything.
    ASSERT_EQ(broadcaster->subscriberCount(), 1u);
  }  // closed with no event published since
  // Nothing is published during this wait of up to about two seconds, so the server has to notice
  // the closed connection without a failed write.
  for (int i = 0; i < 400 && broadcaster->subscriberCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(broadcaster->subscriberCount(), 0u);
}

TEST(PingHost, PassesTheHostErrorOnInsteadOfWaitingForTheBound) {
  auto host = hostservice::fake::FakeHost::make();
  host->inject("health.ping", {hostservice::HostError(hostservice::ErrorCode::interrupted, "down"), false,
                               std::chrono::milliseconds(0), 1});
  // A failed ping must not be turned into "did not answer" after the whole minute.
  EXPECT_THROW(kbtest::runAwaitable(HealthCheckPingRoute::pingHost(host->health(), std::chrono::minutes(1))),
               hostservice::HostError);
  // The ping now hangs without an error, so only the 50 ms bound can end the wait, and it shows as
  // a runtime_error.
  host->inject("health.ping", {std::nullopt, true, std::chrono::milliseconds(0), 1});
  EXPECT_THROW(kbtest::runAwaitable(HealthCheckPingRoute::pingHost(host->health(), std::chrono::milliseconds(50))),
               std::runtime_error);
}
