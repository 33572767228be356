/*
 * Pins the fixed error answers of the plugin, swarm-mode and session endpoints. The matching rows
 * are picked out of the route table and registered before the server starts, then raw HTTP
 * requests over its socket check status, content type and body.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../Http/TestSupport.hpp"
#include "Routes/RouteTable.hpp"

using namespace keelbridge;
using kbtest::RawClient;

namespace {

// Chooses rows by the start of their servedBy text, not by method or path, so a family under
// another prefix would stay unregistered here.
bool isFixedAnswerRoute(std::string_view servedBy) {
  for (std::string_view prefix : {"Swarm", "Plugins", "Nodes", "Services", "Tasks", "Secrets", "Configs", "Session"}) {
    if (servedBy.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The plugin, swarm-mode and session endpoints as the route table registers them.
TEST(FixedAnswers, PluginSwarmAndSessionEndpoints) {
  kbtest::TestServer server;
  RouteServices services;
  std::size_t registered = 0;
  for (const auto& row : routeTable()) {
    if (!isFixedAnswerRoute(row.servedBy)) continue;
    registerVersionedRoute(server.app, row.method, row.pattern, handlerFor(row, services));
    ++registered;
  }
  // Adding or removing a row in one of these families changes this count, so it has to be updated
  // along with the table.
  EXPECT_EQ(registered, 38u);
  server.start();

  const std::string swarm = "Swarm is not supported in Apple container";
  auto notImplemented = [](const std::string& method, const std::string& pattern) {
    return "Method " + method + " to " + pattern + " is not implemented by keelbridge at the moment";
  };
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // The "not implemented" text quotes the registered pattern, not the path sent: "/v1.32/plugins"
  // is reported as "/plugins" and "/plugins/x" as "/plugins/{name}". A plugin name may contain
  // slashes, as "a/b" shows.
  const std::vector<Case> cases = {
      {"POST", "/swarm/init", 500, swarm},
      {"GET", "/v1.44/swarm", 500, swarm},
      {"GET", "/nodes", 500, swarm},
      {"GET", "/nodes/abc", 500, swarm},
      {"GET", "/services/x/logs", 500, swarm},
      {"POST", "/configs/create", 500, swarm},
      {"POST", "/session", 500, "Interactive session is not supported in Apple container"},
      {"GET", "/plugins", 500, notImplemented("GET", "/plugins")},
      {"GET", "/v1.32/plugins", 500, notImplemented("GET", "/plugins")},
      {"GET", "/plugins/privileges", 500, notImplemented("GET", "/plugins/privileges")},
      {"DELETE", "/plugins/x", 500, notImplemented("DELETE", "/plugins/{name}")},
      {"POST", "/plugins/x/enable", 500, notImplemented("POST", "/plugins/{name}/enable")},
      {"GET", "/plugins/x/json", 404, "plugin \"x\" not found"},
      {"GET", "/plugins/a/b/json", 404, "plugin \"a/b\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawClient client(server.socketPath);
    // The declared length of 2 matches the "{}" body, which is sent with GET and DELETE as well.
    ASSERT_TRUE(client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.head.find("application/json"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("message"), c.message);
    // Compares the exact bytes, including the space after the colon, which parsing the JSON would
    // hide.
    if (c.status == 500) EXPECT_EQ(reply.body, "{\"message\": \"" + c.message + "\"}");
  }

  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("PUT /swarm HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A known path with an unregistered method answers 404, not 405.
  EXPECT_EQ(client.readReply().status, 404);
}
