// The registry transfer routes: pull and push lines and events over the in-memory host, login
// answers over a scripted registry service, and the manifest inspection's header and errors.
#include <gtest/gtest.h>

#include <hostservice/fake/FakeHost.hpp>
#include <hostservice/registry/RegistryClient.hpp>
#include <nlohmann/json.hpp>

#include "BridgeImages/ImageFixtures.hpp"
#include "Clients/ClientImageService.hpp"
#include "Clients/ClientRegistryService.hpp"
#include "Clients/RegistryDistributionProvider.hpp"
#include "Core/CollectedResponse.hpp"
#include "Core/StringBody.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCreateRoute.hpp"
#include "Routes/Images/ImagePushRoute.hpp"
#include "Routes/Registry/AuthRoute.hpp"
#include "Routes/Registry/DistributionJsonRoute.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/PlatformSelection.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {
namespace {

using Json = nlohmann::json;
using hostservice::ProgressEvent;

// Login outcomes scripted per test; remembers what it was asked.
class ScriptedRegistry final : public ClientRegistryProtocol {
 public:
  // Notes the call before it fails, so a test can see attempts that were refused as well. The
  // exception is thrown inside the coroutine and therefore reaches the caller when it awaits the
  // result.
  boost::asio::awaitable<std::string> login(std::string serverAddress, std::string username, std::string password,
                                            spdlog::logger&) override {
    calls.push_back(serverAddress + "|" + username + "|" + password);
    if (failure) std::rethrow_exception(failure);
    co_return std::string();
  }
  // Null means that logins succeed. A value stays in force for later calls until a test replaces
  // it.
  std::exception_ptr failure;
  std::vector<std::string> calls;
};

class ScriptedInspect final : public DistributionInspectProviding {
 public:
  boost::asio::awaitable<Models::RESTDistributionInspect> inspect(
      std::string reference, std::optional<hostservice::registry::BasicAuthentication> authentication) override {
    // Written as "reference|user:password", or with "none" when no credentials arrive. Each call
    // overwrites the text, so tests read it before the next request.
    asked = reference + "|" + (authentication ? authentication->username + ":" + authentication->password : "none");
    if (failure) std::rethrow_exception(failure);
    Models::RESTDistributionInspect answer;
    answer.Descriptor = {"application/vnd.oci.image.index.v1+json", "sha256:" + std::string(64, 'a'), 42};
    // One platform without a variant and one with it, so the route's answer shows both forms.
    answer.Platforms = {{"amd64", "linux", std::nullopt}, {"arm64", "linux", "v8"}};
    co_return answer;
  }
  std::exception_ptr failure;
  std::string asked;
};

using Answer = test::CollectedResponse;

// Every test gets its own fixture object, so hosts, recorded calls and events do not carry over
// from one test to another.
class RegistryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.startThreads(2);
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    app.storage().set<EventBroadcasterKey>(broadcaster);
    images = std::make_shared<ClientImageService>(host, std::make_shared<hostservice::SystemConfiguration>());
    registerVersionedRoute(app, "POST", "/images/create", ImageCreateRoute::handler(images));
    // The pattern .* lets a name contain slashes and a port, so in /images/localhost:5000/app/push
    // the name is localhost:5000/app.
    registerVersionedRoute(app, "POST", "/images/{name:.*}/push", ImagePushRoute::handler(images));
    registerVersionedRoute(app, "POST", "/auth", AuthRoute::handler(registry));
    registerVersionedRoute(app, "GET", "/distribution/{name:.*}/json", DistributionJsonRoute::handler(inspector));
    // Opened before a test sends its first request, so that the events of that request are waiting
    // when published() looks for them.
    events = broadcaster->stream();
  }

  // Runs a request through the application without a socket. An absent body passes a null source,
  // while an empty text passes a source without content, which is what the empty login body uses.
  Answer call(const std::string& method, const std::string& target, Http::Headers headers = {},
              std::optional<std::string> body = std::nullopt) {
    std::shared_ptr<Http::BodySource> source;
    if (body) source = std::make_shared<test::StringBody>(*body);
    Http::Request request(method, target, std::move(headers), source, &app);
    return test::collectResponse(app, request);
  }

  Answer login(const std::string& body, const std::string& contentType = "application/json") {
    return call("POST", "/v1.45/auth", Http::Headers{{"Content-Type", contentType}}, body);
  }

  // Events published so far, as "Action id name".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // The queue is checked first because next() on an empty stream would have nothing to return
    // and would wait. Reading removes the events, so a second call lists only what was published
    // since the first.
    while (events->queued() > 0) {
      std::shared_ptr<const PublishedEvent> e;
      app.runSync([&]() -> Http::awaitable<void> { e = co_await events->next(); });
      out.push_back(e->event.Action + " " + e->event.id + " " + e->event.Actor.Attributes.at("name"));
    }
    return out;
  }

  Http::Application app;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  std::shared_ptr<EventStream> events;
  std::shared_ptr<ClientImageService> images;
  std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
  std::shared_ptr<ScriptedInspect> inspector = std::make_shared<ScriptedInspect>();
};

TEST(ImageCreateRouteNames, DisplayNameAndProgressId) {
  struct Case {
    std::string fromImage, tag, display, id;
  } cases[] = {
      {"library/alpine", "3.20", "library/alpine:3.20", "alpine:3.20"},
      {"alpine", "", "alpine", "alpine"},
      {"localhost:5000/a/b", "sha256:" + std::string(64, '1'), "localhost:5000/a/b:sha256:" + std::string(64, '1'),
       "b:sha256:" + std::string(64, '1')},
      {"x//", "", "x//", "x"},
      {"/", "", "/", "/"},
  };
  for (const auto& c : cases) {
    // Name and tag are joined with a colon, also when the tag is a digest. An empty tag adds
    // nothing.
    EXPECT_EQ(ImageCreateRoute::displayName(c.fromImage, c.tag), c.display);
    // The id is the last part of the path with its tag: localhost:5000/a/b:1 would give b:1.
    // Trailing slashes are skipped, so "x//" gives "x", and a lone "/" stays as it is.
    EXPECT_EQ(ImageCreateRoute::progressId(c.display), c.id) << c.display;
  }
}

TEST(ImagePushRouteNames, ResolvedReferenceAndRepository) {
  const std::string digest = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string name;
    std::optional<std::string> tag;
    std::string reference, repository;
  } cases[] = {
      {"app", std::nullopt, "app", "app"},
      {"app:1", "", "app:1", "app"},
      {"localhost:5000/team/app", "2", "localhost:5000/team/app:2", "localhost:5000/team/app"},
      {"localhost:5000/app:old", "new", "localhost:5000/app:new", "localhost:5000/app"},
      {"localhost:5000/app", digest, "localhost:5000/app@" + digest, "localhost:5000/app"},
  };
  for (const auto& c : cases) {
    // An absent or empty tag leaves the name alone. A given tag replaces the one in the name, so
    // app:old with "new" becomes app:new, and a digest is attached with @ instead of a colon.
    auto reference = ImagePushRoute::resolvedReference(c.name, c.tag);
    EXPECT_EQ(reference, c.reference);
    // Removes the tag or digest but not the registry's port: localhost:5000/team/app:2 becomes
    // localhost:5000/team/app.
    EXPECT_EQ(ImagePushRoute::repositoryName(reference, c.name), c.repository);
  }
  EXPECT_ANY_THROW(ImagePushRoute::resolvedReference("Not Valid", "1"));
  // A reference that cannot be parsed does not throw here; the second argument is returned in its
  // place.
  EXPECT_EQ(ImagePushRoute::repositoryName("Not Valid", "fallback"), "fallback");
}

TEST_F(RegistryRoutes, PullStreamsLinesWithOneIdAndPublishesAfterSuccess) {
  // The fake image must offer the platform the tests run on, since the request names none.
  auto platform = currentPlatform().description();
  host->pullable["docker.io/library/alpine:3"] =
      test::fakeImage("docker.io/library/alpine:3", test::hexDigest('a'), {{platform, test::hexDigest('c')}});
  // The steps are scripted: a text that is passed on as it is, then a total of 4, then 4 received.
  // The last two appear as a single "Downloading" line with 4 of 4.
  host->pullProgress = {{{"custom", 0, "aaaaaaaaaaaa: Pulling fs layer"}, {"add-total-size", 4}, {"add-size", 4}}};
  auto answer = call("POST", "/v1.45/images/create?fromImage=library%2Falpine&tag=3");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto lines = answer.lines();
  // Stops the test if lines are missing, because the checks below index into the vector.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], Json({{"status", "Trying to pull docker.io/library/alpine:3"}}));
  EXPECT_EQ(lines[1], Json({{"status", "aaaaaaaaaaaa: Pulling fs layer"}}));
  EXPECT_EQ(lines[2], Json({{"status", "Downloading"}, {"id", "alpine:3"}, {"progressDetail", {{"current", 4}, {"total", 4}}}}));
  EXPECT_EQ(lines[3], Json({{"status", "Unpacking image"}}));
  EXPECT_EQ(lines.back(), Json({{"status", "Status: Downloaded newer image for docker.io/library/alpine:3"}}));
  // The event carries the name as the client wrote it, while the status lines show the full
  // reference with docker.io. Reading the events also empties the queue for the check after the
  // failing pull.
  EXPECT_EQ(published(), (std::vector<std::string>{"pull library/alpine:3 library/alpine"}));

  // A failing pull ends with one error line and publishes nothing.
  auto failed = call("POST", "/images/create?fromImage=nothere");
  // The status is 200 even for a failed pull, since the failure is reported inside the stream.
  // Clients have to look at the last line to notice it.
  ASSERT_EQ(failed.status, 200u);
  auto errorLine = failed.lines().back();
  EXPECT_EQ(errorLine["error"], errorLine["errorDetail"]["message"]);
  EXPECT_NE(errorLine["error"].get<std::string>().find("not found"), std::string::npos);
  EXPECT_TRUE(published().empty());
}

TEST_F(RegistryRoutes, PullRefusalsBeforeStreaming) {
  auto bogus = call("POST", "/images/create?fromImage=alpine&platform=bogus");
  // The platform is checked before the stream starts, so this refusal can still use a status of
  // its own. The body is compared exactly, with its space after the colon and the closing line
  // break.
  EXPECT_EQ(bogus.status, 500u);
  EXPECT_EQ(bogus.body, "{\"message\": \"Failed to parse platform\"}\n");
  EXPECT_NE(call("POST", "/images/create?fromImage=Not%20Valid").status, 200u);
  auto calls = host->calls();
  // Neither refused request may reach the host, so no pull is recorded for them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "transfer.pull"), 0);
  // Without fromImage the request is an import.
  EXPECT_EQ(call("POST", "/images/create?fromImage=&fromSrc=-").status, call("POST", "/images/create?fromSrc=-").status);
}

TEST_F(RegistryRoutes, PushAnswersAndLines) {
  auto missing = call("POST", "/images/localhost:5000/none/push?tag=1");
  EXPECT_EQ(missing.status, 404u);
  // The message names the image together with the tag from the query, not only the name in the
  // path.
  EXPECT_EQ(missing.json()["message"], "No such image: localhost:5000/none:1");
  EXPECT_EQ(call("POST", "/images/app/push?platform=bogus").json()["message"], "invalid platform: bogus");

  host->addImage(test::fakeImage("localhost:5000/app:1", test::hexDigest('a'), {{"linux/amd64", test::hexDigest('c')}}));
  // A total of one item gives the line "Pushing 1 layer", in the singular.
  host->pushProgress = {{{"add-total-items", 1}, {"custom", 0, "cccccccccccc: Pushed"}}};
  auto answer = call("POST", "/images/localhost:5000/app/push?tag=1");
  ASSERT_EQ(answer.status, 200u);
  std::vector<Json> expected = {{{"status", "Trying to push localhost:5000/app:1"}},
                                {{"status", "Pushing 1 layer"}},
                                {{"status", "cccccccccccc: Pushed"}},
                                {{"status", "Successfully pushed localhost:5000/app:1"}}};
  // Compares the complete list, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(answer.lines(), expected);
  EXPECT_EQ(published(), (std::vector<std::string>{"push localhost:5000/app:1 localhost:5000/app"}));
}

TEST_F(RegistryRoutes, LoginAnswers) {
  const std::string full = R"({"username":"u","password":"p w","serveraddress":"localhost:5000"})";
  // A missing or empty field gives 401, and an identity token does not stand in for a password. A
  // field of the wrong type or a content type other than JSON gives 500 with a general message.
  // Parameters after the content type, such as a charset, are accepted.
  struct Case {
    std::string body;
    std::string contentType;
    unsigned status;
    std::string message;  // "" for success
  } cases[] = {
      {"", "application/json", 400, "Request body is required"},
      {"{}", "application/json", 401, "Username, password, and server address are required"},
      {R"({"username":"u","password":"p","serveraddress":""})", "application/json", 401,
       "Username, password, and server address are required"},
      {R"({"username":"u","identitytoken":"t","serveraddress":"s"})", "application/json", 401,
       "Username, password, and server address are required"},
      {R"({"username":5,"password":"p","serveraddress":"s"})", "application/json", 500, "Internal server error"},
      {full, "text/plain", 500, "Internal server error"},
      {"not json", "text/plain", 500, "Internal server error"},
      {full, "application/json; charset=utf-8", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = login(c.body, c.contentType);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.message.empty()) {
      // The token is empty because the scripted login returns an empty text; the key is written
      // all the same.
      EXPECT_EQ(answer.body, R"({"Status":"Login Succeeded","IdentityToken":""})");
    } else {
      EXPECT_EQ(answer.json()["message"], c.message) << c.body;
    }
  }
  // Only the last row may reach the registry service. A single recorded call proves that the other
  // rows were refused beforehand, and the space inside the password is kept.
  EXPECT_EQ(registry->calls, (std::vector<std::string>{"localhost:5000|u|p w"}));

  auto malformed = login(R"({"username": s3cret})");
  EXPECT_EQ(malformed.status, 400u);
  auto message = malformed.json()["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Invalid JSON: ")) << message;
  // The body may hold credentials, so the parser's habit of quoting the character it stumbled over
  // must not show through in the answer.
  EXPECT_EQ(message.find("'s'"), std::string::npos) << "a body character is quoted: " << message;
}

TEST_F(RegistryRoutes, LoginFailuresOfTheRegistryService) {
  // The user name is a single space. It counts as given, so the request gets past the check for
  // missing fields and reaches the service.
  const std::string body = R"({"username":" ","password":"p","serveraddress":"https://index.docker.io/v1/"})";
  struct Case {
    std::exception_ptr failure;
    unsigned status;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(ClientRegistryError(ClientRegistryError::Kind::invalidCredentials)), 400,
       "Invalid credentials format"},
      {std::make_exception_ptr(ClientRegistryError(ClientRegistryError::Kind::storageError, "tool failed")), 500,
       "Failed to store credentials"},
      {std::make_exception_ptr(std::runtime_error("boom")), 500, "Internal server error"},
  };
  for (const auto& c : cases) {
    // The route holds the same registry object, so the new failure applies to the next request
    // without registering the route again.
    registry->failure = c.failure;
    auto answer = login(body);
    EXPECT_EQ(answer.status, c.status);
    // The inner texts "tool failed" and "boom" do not appear in the answers; clients see only the
    // general message.
    EXPECT_EQ(answer.json()["message"], c.message);
  }
  EXPECT_EQ(registry->calls.front(), "https://index.docker.io/v1/| |p");
}

TEST(DistributionRegistryAuth, DecodesStandardAndUrlSafeBase64) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // An absent result means that the header gives no usable credentials. It is returned without an
  // error, whether the base64, the JSON or the password is at fault.
  struct Case {
    std::string header;
    Pair expected;
  } cases[] = {
      // {"username":"a","password":"b?>"} in standard base64 with padding and URL-safe without.
      {"eyJ1c2VybmFtZSI6ImEiLCJwYXNzd29yZCI6ImI/PiJ9", Pair({"a", "b?>"})},
      {"eyJ1c2VybmFtZSI6ImEiLCJwYXNzd29yZCI6ImI_PiJ9", Pair({"a", "b?>"})},
      // {"username":"","password":"x"}: decodes; the caller drops the empty user name.
      {"eyJ1c2VybmFtZSI6IiIsInBhc3N3b3JkIjoieCJ9", Pair({"", "x"})},
      // {"username":"a","password":""}
      {"eyJ1c2VybmFtZSI6ImEiLCJwYXNzd29yZCI6IiJ9", Pair({"a", ""})},
      // {"username":"a"}: no password.
      {"eyJ1c2VybmFtZSI6ImEifQ==", std::nullopt},
      {"eyJ1c2VybmFtZSI6ImEifQ", std::nullopt},
      // {"identitytoken":"t"}
      {"eyJpZGVudGl0eXRva2VuIjoidCJ9", std::nullopt},
      // a line break inside, text that is not base64, base64 of text that is not JSON
      {"eyJ1c2VybmFtZSI6ImEiLCJwYXNz\nd29yZCI6ImI/PiJ9", std::nullopt},
      {"not base64!", std::nullopt},
      {"aGVsbG8=", std::nullopt},
  };
  // The password b?> is chosen because its encoding contains a character that differs between the
  // alphabets: "/" in the standard one and "_" in the URL-safe one. Both rows must give the same
  // pair.
  for (const auto& c : cases) EXPECT_EQ(DistributionJsonRoute::decodeRegistryAuth(c.header), c.expected) << c.header;
}

TEST_F(RegistryRoutes, DistributionInspectAnswersAndHeaderCredentials) {
  auto answer = call("GET", "/v1.45/distribution/localhost:5000/team/app:1/json",
                     Http::Headers{{"X-Registry-Auth", "eyJ1c2VybmFtZSI6ImEiLCJwYXNzd29yZCI6ImI_PiJ9"}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "{\"Descriptor\":{\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"digest\":\"sha256:" +
                             std::string(64, 'a') +
                             "\",\"size\":42},\"Platforms\":[{\"architecture\":\"amd64\",\"os\":\"linux\"},"
                             "{\"architecture\":\"arm64\",\"os\":\"linux\",\"variant\":\"v8\"}]}");
  // Shows that the slashes, port and tag in the path arrive unchanged and that the header's
  // credentials are passed on.
  EXPECT_EQ(inspector->asked, "localhost:5000/team/app:1|a:b?>");
  call("GET", "/distribution/app/json", Http::Headers{{"X-Registry-Auth", "eyJ1c2VybmFtZSI6IiIsInBhc3N3b3JkIjoieCJ9"}});
  // The header decodes to an empty user name, which the route treats as no credentials, so the
  // inspection is made anonymously.
  EXPECT_EQ(inspector->asked, "app|none");
}

TEST(DistributionErrors, MapToStatuses) {
  using hostservice::registry::RegistryError;
  struct Case {
    std::exception_ptr error;
    unsigned status;
    std::string reason;
  } cases[] = {
      {std::make_exception_ptr(RegistryError::unexpectedStatus("http://r/v2/x", 401, std::nullopt)), 401,
       "access to r/x:1 is denied: authentication required"},
      {std::make_exception_ptr(RegistryError::unexpectedStatus("http://r/v2/x", 403, "no")), 401,
       "access to r/x:1 is denied: no"},
      {std::make_exception_ptr(RegistryError::unexpectedStatus("http://r/v2/x", 404, std::nullopt)), 404,
       "manifest unknown: r/x:1"},
      {std::make_exception_ptr(RegistryError::unexpectedStatus("http://r/v2/x", 502, std::nullopt)), 500,
       "HTTP request to http://r/v2/x failed with response: 502 Bad Gateway. Reason: Unknown"},
      {std::make_exception_ptr(Http::HttpError(400, "invalid reference: r/x:1")), 400, "invalid reference: r/x:1"},
      {std::make_exception_ptr(std::runtime_error("reset")), 500, "distribution inspect of r/x:1 failed: reset"},
  };
  for (const auto& c : cases) {
    try {
      // The function returns the exception instead of throwing it, so the test rethrows it to look
      // inside. Anything other than an HttpError is not caught and fails the test.
      std::rethrow_exception(DistributionJsonRoute::abort(c.error, "r/x:1"));
    } catch (const Http::HttpError& e) {
      // A 403 from the registry is answered as 401, with the registry's own reason when it gives
      // one. An HttpError passes through unchanged, and other errors become 500 with the reference
      // in the text.
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  auto insecure = RegistryError::insecureCredentials("example.com");
  try {
    std::rethrow_exception(DistributionJsonRoute::abort(std::make_exception_ptr(insecure), "r/x:1"));
  } catch (const Http::HttpError& e) {
    EXPECT_EQ(e.status(), 500u);
    // The expected text is built from the error's own message, so only the added reference in
    // parentheses is fixed here.
    EXPECT_EQ(e.reason(), insecure.message() + " (r/x:1)");
  }
}

TEST(DistributionProvider, RegistryClientSchemeAndHost) {
  auto config = std::make_shared<hostservice::SystemConfiguration>();
  // Makes registry.test a name in the local domain, which is why it is reached over http in the
  // table below.
  config->dns.domain = "test";
  RegistryDistributionProvider provider(config, "/nonexistent");
  struct Case {
    std::string server;
    std::string baseUrl;
  } cases[] = {
      {"localhost:5000", "http://localhost:5000"},
      {"192.168.1.4:443", "http://192.168.1.4:443"},
      {"registry.test", "http://registry.test"},
      {"registry-1.docker.io", "https://registry-1.docker.io"},
  };
  // Local names and private addresses get http, even with port 443, so the port does not decide
  // the scheme. The public registry gets https.
  for (const auto& c : cases) EXPECT_EQ(provider.registryClient(c.server, std::nullopt)->baseUrl(), c.baseUrl);
  try {
    // A host with a space is refused when the client is created, as a 400 that names the host.
    // ADD_FAILURE catches the case where a client is returned after all.
    provider.registryClient("bad host", std::nullopt);
    ADD_FAILURE();
  } catch (const Http::HttpError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_EQ(e.reason(), "invalid registry host: bad host");
  }
}

}  // namespace
}  // namespace keelbridge
