// POST /containers/create through its handler: the query, the body and application storage in,
// 201 with exactly Id and Warnings out.

#include "CreateFixture.hpp"

#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Routes/Containers/ContainerCreateRoute.hpp"

namespace create_test {
namespace {

// Delivers the whole text as one chunk, whatever size is asked for, then std::nullopt on later
// calls to mark the end of the body.
class WholeBody : public keelbridge::Http::BodySource {
 public:
  explicit WholeBody(std::string text) : text_(std::move(text)) {}
  keelbridge::Http::awaitable<std::optional<std::string>> next(std::size_t) override {
    if (sent_) co_return std::nullopt;
    sent_ = true;
    co_return text_;
  }

 private:
  std::string text_;
  bool sent_ = false;
};

class CreateRouteTest : public CreateTest {
 protected:
  // A std::nullopt body becomes a null source, which differs from a source with empty text. What
  // the handler throws reaches the caller, and WithoutBodyIsRefused relies on that.
  keelbridge::Http::Response post(const std::string& target, std::optional<std::string> body) {
    auto handler = keelbridge::ContainerCreateRoute::handler(
        std::make_shared<ClientContainerCreateService>(service));
    auto source = body ? std::make_shared<WholeBody>(*body) : nullptr;
    keelbridge::Http::Request request("POST", target, {}, source, &app);
    return run(handler(request));
  }

  // Each request points at this object, so storage a test sets on it before post() is what the
  // handler finds.
  keelbridge::Http::Application app{log.logger};
};

TEST_F(CreateRouteTest, AnswersCreatedWithTheDockerId) {
  auto broadcaster = std::make_shared<keelbridge::EventBroadcaster>();
  app.storage().set<keelbridge::EventBroadcasterKey>(broadcaster);
  auto response = post("/containers/create?name=routed&platform=", R"({"Image":"busybox"})");
  EXPECT_EQ(response.status, 201u);
  auto reply = nlohmann::json::parse(response.body());
  // The exact size rules out extra fields in the reply. It is fatal because the lookups below need
  // both keys.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["Warnings"], nlohmann::json::array());
  auto id = reply["Id"].get<std::string>();
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id.size(), 64u);
  // The host knows the container by the requested name, while the client gets the 64-digit id.
  EXPECT_TRUE(host->container("routed"));
  EXPECT_TRUE(broadcaster->emittedRecently(id, "create", 60));
}

TEST_F(CreateRouteTest, WithoutBodyIsRefused) {
  try {
    post("/containers/create", std::nullopt);
    // Reached only if post() returns normally. EXPECT_THROW could not examine the status and
    // reason.
    ADD_FAILURE();
  } catch (const keelbridge::Http::HttpError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_EQ(e.reason(), "Request body is required");
  }
}

}  // namespace
}  // namespace create_test
