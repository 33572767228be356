/*
 * Runs the registry client against real local servers: an open registry, one that demands a login,
 * and a scripted one that gives faulty, token-protected or redirected answers. The servers are
 * static and shared by the suite, while each test has its own temporary directory. Tests push or
 * pull through RegistryClient, then compare digests, error details and the number of files left
 * behind. The rest checks which hosts may receive credentials over plain HTTP and that bad input
 * is refused before a connection is made.
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/registry/RegistryClient.hpp>

#include "../HostCommon/TestServers.hpp"

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

using namespace hostservice;
using hosttest::codeOf;
using namespace hostservice::registry;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = HOSTLIBS_FIXTURE_DIR;
const std::string kPython = "/usr/bin/python3";
constexpr unsigned kMaxParallel = 3;  // layer downloads of one pull

// The docker-registry of the fixture script.
class LocalRegistry : public hosttest::LocalRegistry {
 public:
  explicit LocalRegistry(const std::string& user = {}, const std::string& password = {})
      : hosttest::LocalRegistry(kFixtures + "/registry.py", user, password) {}
};

using hosttest::PortProcess;

// Options for a server on this machine. Plain HTTP with credentials is accepted only because the
// host is a loopback address. The short timeouts turn a stuck server into a failed test instead of
// a hang.
ClientOptions loopback(std::uint16_t port, std::optional<BasicAuthentication> auth = std::nullopt) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.scheme = Scheme::http;
  o.port = port;
  o.authentication = std::move(auth);
  o.connectTimeout = std::chrono::seconds(5);
  o.stallTimeout = std::chrono::seconds(10);
  return o;
}

// The same size and seed give the same bytes on every run, because the output of std::mt19937 is
// fixed by the standard. Different seeds give contents with different digests.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Digest and size are computed from the bytes, so the descriptor is true to them. Tests that need
// a false one alter a copy or describe other bytes.
oci::Descriptor describe(const std::string& mediaType, const std::string& bytes) {
  oci::Descriptor d;
  d.mediaType = mediaType;
  d.digest = oci::sha256Digest(bytes);
  d.size = static_cast<std::int64_t>(bytes.size());
  return d;
}

// Passes only if f throws a RegistryError for an unexpected HTTP status. Any other exception type
// is not caught here and fails the test through GoogleTest. messagePart needs to be only a part of
// the message, so variable text can be left out.
template <class F>
void expectRegistryError(F&& f, long status, const std::string& messagePart) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_EQ(e.kind(), RegistryError::Kind::unexpectedStatus);
    EXPECT_EQ(e.status(), status) << e.what();
    EXPECT_NE(e.message().find(messagePart), std::string::npos) << e.what();
  }
}

// Servers start on first use and stop when the suite ends.
class RegistryTest : public ::testing::Test {
 protected:
  // The servers are static, so they outlive single tests; resetting the pointers here ends them
  // with the suite and not at program exit.
  static void TearDownTestSuite() {
    open_.reset();
    secured_.reset();
    fake_.reset();
  }

  // Port 0 marks a server that failed to start. Throwing stops the test at once with a clear
  // reason, where returning it would lead to confusing connection errors.
  static std::uint16_t started(std::uint16_t port) {
    if (port == 0) throw std::runtime_error("a test server did not start");
    return port;
  }
  static std::uint16_t openPort() {
    if (!open_) open_ = std::make_unique<LocalRegistry>();
    return started(open_->port());
  }
  // Tests that log in must use this same user and password.
  static std::uint16_t securedPort() {
    if (!secured_) secured_ = std::make_unique<LocalRegistry>("alice", "s3cret");
    return started(secured_->port());
  }
  static std::uint16_t fakePort() {
    if (!fake_)
      fake_ = std::make_unique<PortProcess>(
          std::vector<std::string>{kPython, kFixtures + "/fake_registry.py", "--lifetime", "600"});
    return started(fake_->port());
  }

  // What the misbehaving registry recorded (/seen).
  static std::string fakeSeen() {
    // Asks with curl and not with RegistryClient, so the check does not depend on the code under
    // test. It needs curl on the PATH; without it the result is empty and the callers' checks
    // fail.
    std::string seen;
    FILE* p = ::popen(("curl -s http://127.0.0.1:" + std::to_string(fakePort()) + "/seen").c_str(), "r");
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) seen.append(buf, n);
    ::pclose(p);
    return seen;
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. An existing file of that name is replaced.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // The directory holds nothing but `expected` files.
  void expectOnly(std::size_t expected) {
    // Counts directory entries whatever their names, so a partial download under a temporary name
    // is noticed too.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
              expected);
  }

  // Pushes a one-layer image under repository:tag; returns its manifest descriptor.
  oci::Descriptor pushImage(RegistryClient& client, const std::string& repository, const std::string& tag,
                            const std::string& layer) {
    // The blobs go up before the manifest, because a registry may refuse a manifest that refers to
    // blobs it does not have.
    auto layerDesc = describe(std::string(oci::mediatype::kOciLayerGzip), layer);
    client.pushBlob(repository, layerDesc, write("layer", layer));
    std::string config = R"({"architecture":"arm64","os":"linux","variant":"v8","rootfs":{"type":"layers"}})";
    auto configDesc = describe(std::string(oci::mediatype::kOciConfig), config);
    client.pushBlob(repository, configDesc, write("config", config));
    oci::Manifest m;
    m.mediaType = std::string(oci::mediatype::kOciManifest);
    m.config = configDesc;
    m.layers = {layerDesc};
    auto bytes = oci::toJson(m).dump();
    auto digest = client.pushManifest(repository, tag, oci::mediatype::kOciManifest, bytes);
    auto d = describe(std::string(oci::mediatype::kOciManifest), bytes);
    // The digest reported by the push must equal the one computed here from the same bytes, which
    // holds only if the manifest is sent unchanged, without being serialised again.
    EXPECT_EQ(digest, d.digest);
    return d;
  }

  // Empty until a test first asks for the matching port, so running a single test starts only the
  // servers it needs.
  static inline std::unique_ptr<LocalRegistry> open_;
  static inline std::unique_ptr<LocalRegistry> secured_;
  static inline std::unique_ptr<PortProcess> fake_;
  // Must stay declared before dir_, which is initialised from it.
  hosttest::TempDir tmp_{"kbrt"};
  fs::path dir_ = tmp_.path();
};

TEST_F(RegistryTest, PushResolveAndFetchBack) {
  RegistryClient client(loopback(openPort()));
  client.ping();
  // 3,145,733 bytes: large enough to arrive in many pieces, and not a round number, so the last
  // piece is a partial one.
  const std::string layer = randomBytes(3 * 1024 * 1024 + 5, 1);
  std::uint64_t lastProgress = 0;
  auto manifest = pushImage(client, "test/app", "v1", layer);

  auto resolved = client.resolve("test/app", "v1");
  EXPECT_EQ(resolved.digest, manifest.digest);
  EXPECT_EQ(resolved.size, manifest.size);
  EXPECT_EQ(resolved.mediaType, oci::mediatype::kOciManifest);
  // Resolving by digest must lead to the same manifest as resolving by tag.
  EXPECT_EQ(client.resolve("test/app", manifest.digest).digest, manifest.digest);

  auto m = client.fetchManifest("test/app", resolved);
  ASSERT_EQ(m.layers.size(), 1u);
  auto config = client.fetchConfig("test/app", m.config);
  EXPECT_EQ(config.platform().description(), "linux/arm64");
  EXPECT_TRUE(client.blobExists("test/app", m.layers[0].digest));
  EXPECT_FALSE(client.blobExists("test/app", oci::sha256Digest("absent")));

  auto pulled = dir_ / "pulled";
  client.pullBlob("test/app", m.layers[0], pulled, [&](std::uint64_t n) { lastProgress = n; });
  // The callback receives the running total, not the size of each piece, so its last value is the
  // full length.
  EXPECT_EQ(lastProgress, layer.size());
  EXPECT_EQ(oci::sha256DigestOfFile(pulled), m.layers[0].digest);

  // A pushed index resolves with its own media type and lists the platform.
  oci::Index index;
  index.mediaType = std::string(oci::mediatype::kOciIndex);
  // A copy of the manifest's descriptor with a platform added. The index can refer to it because
  // that manifest is already in the repository.
  auto entry = manifest;
  entry.platform = oci::Platform::parse("linux/arm64/v8");
  index.manifests = {entry};
  auto indexBytes = oci::toJson(index).dump();
  client.pushManifest("test/app", "multi", oci::mediatype::kOciIndex, indexBytes);
  auto indexDesc = client.resolve("test/app", "multi");
  EXPECT_EQ(indexDesc.mediaType, oci::mediatype::kOciIndex);
  auto fetched = client.fetchIndex("test/app", indexDesc);
  ASSERT_EQ(fetched.manifests.size(), 1u);
  EXPECT_EQ(fetched.manifests[0].platform->description(), "linux/arm64");

  // Pushing again finds the blobs in place.
  pushImage(client, "test/app", "v2", layer);

  // The expected text stops after "Reason: " because the wording that follows is the registry's
  // own.
  expectRegistryError([&] { client.resolve("test/app", "nope"); }, 404,
                      "HTTP request to http://127.0.0.1:" + std::to_string(openPort()) +
                          "/v2/test/app/manifests/nope failed with response: 404 Not Found. Reason: ");
  EXPECT_EQ(codeOf([&] { client.resolve("test/app", "nope"); }), ErrorCode::notFound);
}

TEST_F(RegistryTest, DigestMismatchesFailWithoutLeavingFiles) {
  RegistryClient client(loopback(openPort()));
  const std::string layer = randomBytes(100000, 2);
  auto desc = describe("application/octet-stream", layer);
  client.pushBlob("test/mm", desc, write("layer", layer));

  // The local file is not what the descriptor says.
  auto other = describe("application/octet-stream", randomBytes(100000, 3));
  // Both contents have 100,000 bytes, so only the digest can reveal the difference. The failed
  // push must also not leave a blob behind under the claimed digest.
  EXPECT_THROW(client.pushBlob("test/mm", other, dir_ / "layer"), HostError);
  EXPECT_FALSE(client.blobExists("test/mm", other.digest));

  // The registry's blob is shorter or longer than the descriptor says.
  for (std::int64_t size : {desc.size - 1, desc.size + 1}) {
    // The digest stays right and only the size is off by one, 99,999 or 100,001, so a matching
    // hash alone must not be enough.
    auto wrong = desc;
    wrong.size = size;
    EXPECT_THROW(client.pullBlob("test/mm", wrong, dir_ / "out"), HostError);
  }
  // The one file is "layer", written by the test itself; neither "out" nor a partial file may
  // remain.
  expectOnly(1);
}

TEST_F(RegistryTest, MisbehavingRegistryFailsCleanly) {
  RegistryClient client(loopback(fakePort()));
  oci::Descriptor d;
  d.mediaType = "application/octet-stream";
  // The descriptor promises 1,000 bytes of 'x'. Each repository below has to fail against it both
  // when downloading to a file and when reading into memory.
  d.digest = oci::sha256Digest(std::string(1000, 'x'));
  d.size = 1000;
  for (const char* repo : {"truncated", "mismatch", "long", "garbage", "status"}) {
    SCOPED_TRACE(repo);
    EXPECT_THROW(client.pullBlob(repo, d, dir_ / "blob"), HostError);
    EXPECT_THROW(client.fetchBytes(repo, d), HostError);
  }
  expectOnly(0);
  d.size = 4;
  d.digest = oci::sha256Digest("zzzz");
  EXPECT_THROW(client.pullBlob("mismatch", d, dir_ / "blob"), HostError);
  expectOnly(0);

  std::string message;
  EXPECT_EQ(codeOf([&] { client.resolve("garbage", "latest"); }, &message), ErrorCode::invalidArgument) << message;
  // The body of the server's error answer has to reach the user as the reason.
  expectRegistryError([&] { client.fetchBytes("status", d); }, 500,
                      "failed with response: 500 Internal Server Error. Reason: storage on fire");
  // Only the message matters here, so the returned code is not used.
  codeOf([&] { client.resolve("bearer", "latest"); }, &message);
  EXPECT_NE(message.find("token"), std::string::npos) << message;
}

TEST_F(RegistryTest, BearerTokensAnonymousAndWithCredentials) {
  RegistryClient anonymous(loopback(fakePort()));
  auto d = anonymous.resolve("tokened", "latest");
  EXPECT_EQ(d.mediaType, oci::mediatype::kOciManifest);
  EXPECT_EQ(anonymous.fetchManifest("tokened", d).config.size, 2);

  RegistryClient user(loopback(fakePort(), BasicAuthentication{"alice", "s3cret"}));
  EXPECT_EQ(user.resolve("tokened", "latest").digest, d.digest);
  RegistryClient wrong(loopback(fakePort(), BasicAuthentication{"alice", "nope"}));
  // The wrong password is rejected by the token service, so the error has to name its /auth
  // address and not the manifest request that led there.
  expectRegistryError([&] { wrong.resolve("tokened", "latest"); }, 401, "/auth failed with response: 401");

  auto seen = fakeSeen();
  // The percent-encoded form of repository:tokened:pull. Reading needs no more than the pull
  // right, so that is what the client asks for.
  EXPECT_NE(seen.find("scope=repository%3Atokened%3Apull"), std::string::npos) << seen;
}

TEST_F(RegistryTest, RedirectsToAnotherHostGetNoCredentials) {
  // Registries often redirect blob downloads to separate storage. The client holds credentials
  // here, so the test can tell whether they would follow the redirect.
  RegistryClient client(loopback(fakePort(), BasicAuthentication{"alice", "s3cret"}));
  const std::string blob = "redirected blob";
  auto d = describe("application/octet-stream", blob);
  client.pullBlob("redirect", d, dir_ / "blob");
  EXPECT_EQ(oci::sha256DigestOfFile(dir_ / "blob"), d.digest);
  auto seen = fakeSeen();
  auto j = nlohmann::json::parse(seen);
  // The download has already succeeded above, so this shows that the other host was reached
  // without the login and not that it was never asked.
  EXPECT_FALSE(j.at("credentials at the other host").get<bool>()) << seen;
}

TEST_F(RegistryTest, BasicAuthentication) {
  RegistryClient anonymous(loopback(securedPort()));
  expectRegistryError([&] { anonymous.ping(); }, 401, "401 Unauthorized");
  RegistryClient wrong(loopback(securedPort(), BasicAuthentication{"alice", "nope"}));
  expectRegistryError([&] { wrong.ping(); }, 401, "401 Unauthorized");

  RegistryClient client(loopback(securedPort(), BasicAuthentication{"alice", "s3cret"}));
  client.ping();
  auto manifest = pushImage(client, "private/app", "latest", "layer bytes");
  EXPECT_EQ(client.resolve("private/app", "latest").digest, manifest.digest);
  // The image exists by now, so the anonymous client is refused for lack of a login and not
  // because the name is unknown.
  expectRegistryError([&] { anonymous.resolve("private/app", "latest"); }, 401, "Unauthorized");
}

// Layer downloads start together on a fresh client: every one of them meets the 401 before
// the first switches to basic authentication, and each must still come through.
TEST_F(RegistryTest, ConcurrentFirstRequestsAllAuthenticate) {
  // Uploads through a client of its own, so that the clients under test start without any earlier
  // exchange with the server.
  RegistryClient seeder(loopback(securedPort(), BasicAuthentication{"alice", "s3cret"}));
  std::vector<oci::Descriptor> layers;
  for (unsigned i = 0; i < kMaxParallel; ++i) {
    // Size and seed both vary with i, giving 65,536, 65,537 and 65,538 bytes. The digests differ,
    // so a layer delivered to the wrong thread would fail its check.
    auto bytes = randomBytes(64 * 1024 + i, 40 + i);
    layers.push_back(describe(std::string(oci::mediatype::kOciLayerGzip), bytes));
    seeder.pushBlob("private/layers", layers.back(), write("layer" + std::to_string(i), bytes));
  }
  // Whether the requests really overlap depends on timing, hence several rounds. Each needs a new
  // client, since one that has already switched to basic authentication no longer meets the 401.
  for (int round = 0; round < 8; ++round) {
    RegistryClient client(loopback(securedPort(), BasicAuthentication{"alice", "s3cret"}));
    // The count must equal the number of threads started below; with fewer threads they would wait
    // forever.
    std::barrier start(static_cast<std::ptrdiff_t>(layers.size()));
    // Each thread writes only its own element and the vector is not resized, so no lock is needed.
    // The results are read after the joins.
    std::vector<std::string> failures(layers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < layers.size(); ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // An exception that left the thread would end the whole program through std::terminate, so
        // it is kept as text for the main thread to report.
        try {
          client.pullBlob("private/layers", layers[i], dir_ / ("pulled" + std::to_string(i)));
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < layers.size(); ++i) {
      EXPECT_EQ(failures[i], "") << "round " << round << ", layer " << i;
      // The next round then downloads to a path that does not exist. Removing a file that a failed
      // pull never created is not an error.
      fs::remove(dir_ / ("pulled" + std::to_string(i)));
    }
  }
}

TEST_F(RegistryTest, CredentialsNeverGoOverPlainHttpToOtherHosts) {
  struct Case {
    std::string host;
    Scheme scheme;
    bool withCredentials;
    bool refused;
  };
  const Case cases[] = {
      {"registry.example.com", Scheme::http, true, true},
      {"10.0.0.5", Scheme::http, true, true},
      {"registry.test:5000", Scheme::http, true, true},
      {"registry.example.com", Scheme::https, true, false},
      {"registry.example.com", Scheme::http, false, false},
      {"localhost", Scheme::http, true, false},
      {"127.0.0.9", Scheme::http, true, false},
      {"[::1]", Scheme::http, true, false},
      {"::1", Scheme::http, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ClientOptions o;
    o.host = c.host;
    o.scheme = c.scheme;
    if (c.withCredentials) o.authentication = BasicAuthentication{"u", "p"};
    // Both outcomes check c.refused, so a wrongly accepted row fails as surely as a wrongly
    // refused one.
    try {
      RegistryClient client(o);  // construction sends nothing
      EXPECT_FALSE(c.refused);
    } catch (const RegistryError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.kind(), RegistryError::Kind::insecureCredentials);
      EXPECT_NE(e.message().find("insecure connection"), std::string::npos);
      // The password must not be quoted in the message. The search includes the quotation marks
      // because a bare p occurs in ordinary words.
      EXPECT_EQ(e.message().find("\"p\""), std::string::npos);
    }
  }
  EXPECT_TRUE(isLoopbackHost("127.1.2.3"));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  // Beginning with "localhost" is not enough; the whole name has to match.
  EXPECT_FALSE(isLoopbackHost("localhost.example.com"));
}

TEST_F(RegistryTest, MalformedInputIsRefusedBeforeAnyRequest) {
  for (std::string host : {"", "bad host", "a/b", "user@host", "host:99999"}) {
    ClientOptions o;
    o.host = host;
    EXPECT_THROW(RegistryClient{o}, HostError) << host;
  }
  ClientOptions o;
  // The port is given twice with different values, 5000 and 5001, and the client must refuse
  // instead of picking one.
  o.host = "localhost:5000";
  o.port = 5001;
  EXPECT_THROW(RegistryClient{o}, HostError);

  // A request sent from here would fail to connect, so getting invalidArgument shows that the
  // input was checked first.
  RegistryClient client(loopback(1));  // nothing listens there
  oci::Descriptor d;
  d.mediaType = "x";
  // A digest with path components, which must be stopped before it can become part of a URL or a
  // file name.
  d.digest = "sha256:../../../etc/passwd";
  d.size = 1;
  // The last action is well formed but names a digest that is not the hash of "{}", so
  // pushManifest() has to compare the two before sending.
  for (auto action : std::vector<std::function<void()>>{
           [&] { client.pullBlob("repo", d, dir_ / "x"); },
           [&] { client.fetchBytes("repo", d); },
           [&] { client.resolve("../repo", "latest"); },
           [&] { client.resolve("repo", "bad tag"); },
           [&] { client.pushManifest("repo", "sha256:" + std::string(64, 'a'), "x", "{}"); },
       }) {
    std::string message;
    EXPECT_EQ(codeOf(action, &message), ErrorCode::invalidArgument) << message;
  }
  expectOnly(0);
}

}  // namespace
