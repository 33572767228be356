// A request body that fails to decode answers 400 through the server's whole middleware chain,
// with a message that names the failing key; a good body reaches the handler.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../Http/TestSupport.hpp"
#include "Models/Models.hpp"
#include "Utilities/Server/RequestBody.hpp"

namespace {

using namespace kbtest;

// Builds the raw request text. Content-Length has to match the body's size in bytes: with a larger
// number the server would wait for more input, with a smaller one the rest would be left over.
std::string post(const std::string& body) {
  return "POST /v1.51/decode HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ModelsRequestBody, DecodeFailuresAnswer400NamingTheKey) {
  TestServer server;
  // The handler does not catch decoding errors. The exception leaves the coroutine and is turned
  // into the 400 answer further out; a good body is encoded again and sent back.
  registerVersionedRoute(server.app, "POST", "/decode", [](Http::Request& r) -> Http::awaitable<Http::Response> {
    auto config = decodeRequestBody<Models::HostConfig>(co_await r.collectBody());
    co_return Http::Response::jsonText(200, Models::encode(config));
  });
  server.start();

  struct Case {
    std::string body;
    int status;
    // An empty part matches any message, because find("") returns 0. It is used where no single
    // key is to blame.
    std::string messagePart;
  };
  const Case cases[] = {
      {R"({"Memory":1048576})", 200, ""},
      {R"({"Memory":"lots"})", 400, "Memory"},
      {R"({"PortBindings":{"80/tcp":[{"HostPort":8080}]}})", 400, "PortBindings.80/tcp[0].HostPort"},
      {R"({"Memory":1.5})", 400, "Memory"},
      {R"({"Memory":)", 400, ""},
      {"[1,2]", 400, ""},
  };
  for (const auto& c : cases) {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(post(c.body)));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status != 400) continue;
    // With exceptions switched off, a reply that is not JSON gives a discarded value. The next
    // check then fails and prints the body.
    auto json = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply.body;
    ASSERT_TRUE(json.contains("message")) << reply.body;
    EXPECT_NE(json["message"].get<std::string>().find(c.messagePart), std::string::npos) << reply.body;
  }
}

}  // namespace
