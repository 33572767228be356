// The image and registry services against the stand-in daemon and a loopback registry.

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientRegistryService.hpp"
#include "support/HostDaemon.hpp"

#include <hostservice/ImageTransfer.hpp>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using hostservice::ImageRecord;
using hostservice::Platform;
using hostservice::runBlocking;

// SetUpTestSuite gives these to the registry script as the one accepted login. The space in the
// password checks the quoting too: without shellQuote the shell would split it into two arguments.
const std::string kUser = "tester";
const std::string kPassword = "pa ss-word";

// Runs the line through the shell and joins what it prints on standard output, in pieces of up to
// 255 characters. The exit status is dropped, so a failing command shows only as empty or short
// output, and a pipe that can't be opened gives an empty string.
std::string capture(const std::string& line) {
  std::array<char, 256> buffer{};
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  ::pclose(pipe);
  return out;
}

// One daemon and one registry serve the whole suite, while the logger, clients and services are
// new for each test. Images and tags stay in the daemon from one test to the next, so a test that
// counts images depends on what earlier ones left.
class BridgeImagesDaemon : public ::testing::Test {
 protected:
  // Static because SetUpTestSuite must have made the daemon before a fixture object exists: the
  // member initialisers below call daemon->clients() and daemon->dataDirectory().
  static inline std::unique_ptr<kbtest::HostDaemon> daemon;
  static inline fs::path registryDir;
  static inline std::string registry;  // 127.0.0.1:<port>

  static void SetUpTestSuite() {
    daemon = std::make_unique<kbtest::HostDaemon>();
    daemon->loadFixtureImage();
    registryDir = daemon->home() / "registry";
    auto script = (kbtest::sourceDir() / "tests/fixtures/registry/registry.py").string();
    auto port = capture("/usr/bin/python3 " + kbtest::shellQuote(script) + " start --dir " +
                        kbtest::shellQuote(registryDir.string()) + " --user " + kbtest::shellQuote(kUser) +
                        " --password " + kbtest::shellQuote(kPassword) + " --lifetime 600");
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
    registry = "127.0.0.1:" + port;
  }
  // The registry is stopped before the daemon goes. Its directory lies under the daemon's home,
  // which the HostDaemon destructor deletes, and the stop command is given that directory.
  static void TearDownTestSuite() {
    auto script = (kbtest::sourceDir() / "tests/fixtures/registry/registry.py").string();
    kbtest::runCommand("/usr/bin/python3 " + kbtest::shellQuote(script) + " stop --dir " +
                       kbtest::shellQuote(registryDir.string()) + " >/dev/null 2>&1");
    daemon.reset();
  }

  // Declared before the logger because the sink holds a reference to this stream. Members are
  // destroyed in reverse order, so the stream outlives the fixture's own hold on the logger.
  std::ostringstream logText;
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logText);
    auto l = std::make_shared<spdlog::logger>("images", sink);
    // spdlog starts a logger at info level. Lowering it to debug puts the debug messages into
    // logText as well, so the check that no password is logged covers them.
    l->set_level(spdlog::level::debug);
    return l;
  }();
  std::shared_ptr<hostservice::ClientFactory> clients = daemon->clients();
  // Must stay between clients and service: members are initialised in the order they are declared,
  // and the service is built from both.
  std::shared_ptr<hostservice::SystemConfiguration> config =
      std::make_shared<hostservice::SystemConfiguration>(hostservice::loadSystemConfiguration(daemon->dataDirectory()));
  ClientImageService service{clients, config};

  // Uses the container program from the build directory, the same one HostDaemon runs for its own
  // commands.
  ClientRegistryService registryService() {
    ClientRegistryService s;
    s.containerToolPath = (kbtest::binDir() / "container").string();
    return s;
  }
  void login() {
    auto s = registryService();
    runBlocking<std::string>([&] { return s.login(registry, kUser, kPassword, *logger); });
  }
  // Throws HostError when the daemon can't give the image, which stored() relies on. The local
  // pointer keeps the image client alive until the blocking call has returned.
  ImageRecord get(const std::string& reference) {
    auto images = clients->images();
    return runBlocking<ImageRecord>([&] { return images->get(reference); });
  }
  // Turns the exception from get() into a yes or no. Every HostError counts as not stored,
  // whatever its code.
  bool stored(const std::string& reference) {
    try {
      get(reference);
      return true;
    } catch (const hostservice::HostError&) {
      return false;
    }
  }
  ImageRecord tag(const std::string& existing, const std::string& reference) {
    auto images = clients->images();
    return runBlocking<ImageRecord>([&] { return images->tag(existing, reference); });
  }
  // Uses the service's static remove with a deletion store over the live daemon. The id may be a
  // full reference, a short name such as "busybox:second" or the start of a digest. Refusals
  // arrive as ClientImageError, not as HostError.
  ImageDeletionResult remove(const std::string& id) {
    auto images = clients->images();
    LiveImageDeletionStore store(images);
    return runBlocking<ImageDeletionResult>([&] { return ClientImageService::remove(id, *images, store); });
  }
  // The configuration digest of the image's current-platform manifest.
  std::string configDigest(const std::string& reference) {
    // Saving and loading may write a new manifest and so change the image's own digest. The
    // configuration digest is what has to stay the same, so tests compare this one across a round
    // trip.
    auto image = get(reference);
    auto images = clients->images();
    auto platform = Platform::current();
    auto manifest = runBlocking<nlohmann::json>([&] { return images->manifest(image, platform); });
    return manifest["config"]["digest"].get<std::string>();
  }
  // Waits for events until next() gives an empty value, which marks the end of the stream, and
  // returns them in order. It blocks for as long as the stream stays open.
  template <class T>
  std::vector<T> drain(std::shared_ptr<AsyncEventStream<T>> stream) {
    std::vector<T> events;
    runBlocking([&]() -> boost::asio::awaitable<void> {
      while (auto e = co_await stream->next()) events.push_back(*e);
    });
    return events;
  }
};

// A wrong password must surface as invalidCredentials, and the same service object must then still
// accept the right one. The registry's name includes its port, so the login has to reach that port
// and no default one.
TEST_F(BridgeImagesDaemon, LoginChecksCredentialsOnTheRegistrysOwnPort) {
  auto s = registryService();
  try {
    runBlocking<std::string>([&] { return s.login(registry, kUser, "wrong", *logger); });
    ADD_FAILURE() << "wrong password accepted";
  } catch (const ClientRegistryError& e) {
    EXPECT_EQ(e.kind(), ClientRegistryError::Kind::invalidCredentials);
  }
  EXPECT_EQ(runBlocking<std::string>([&] { return s.login(registry, kUser, kPassword, *logger); }), "");
  EXPECT_NE(logText.str().find("Successfully logged in to registry: " + registry), std::string::npos) << logText.str();
  // Looks through everything both logins wrote, debug messages included.
  EXPECT_EQ(logText.str().find(kPassword), std::string::npos);
}

TEST_F(BridgeImagesDaemon, PushThenPullWithProgress) {
  // The registry was started with a user and password, so the login comes before the push and the
  // pull.
  login();
  const auto remote = registry + "/busybox:1";
  // The host and port at the front of the new name are what send the push to the loopback
  // registry.
  tag("docker.io/library/busybox:latest", remote);
  // push gives a stream, and drain reads it to its end. The last line is therefore known before
  // the checks, and the push is over before the local tag is removed.
  auto lines = drain(runBlocking<std::shared_ptr<AsyncEventStream<std::string>>>(
      [&] { return service.push(remote, std::nullopt, logger); }));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Trying to push " + remote);
  EXPECT_EQ(lines.back(), "Successfully pushed " + remote);

  // Noted before the tag is removed, since the pulled image has to come back with this same
  // digest.
  auto digest = get(remote).digest();
  EXPECT_EQ(remove(remote).untagged, remote);
  // Stops the test here if the name is still stored, because the final get(remote) would then
  // prove nothing about the pull.
  ASSERT_FALSE(stored(remote));

  // Name and tag are passed apart and must be joined by the service: "<registry>/busybox" and "1"
  // have to be reported as the reference that was pushed.
  auto events = drain(runBlocking<std::shared_ptr<AsyncEventStream<PullProgress>>>(
      [&] { return service.pull(registry + "/busybox", "1", Platform::current(), logger); }));
  bool downloading = false;
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.kind == PullProgress::Kind::downloading) downloading = true;
    if (e.kind == PullProgress::Kind::message) messages.push_back(e.message);
  }
  EXPECT_TRUE(downloading);
  // Progress events are mixed in with the messages, so only messages are counted: the first and
  // last checked below and at least two between them.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front(), "Trying to pull " + remote);
  EXPECT_EQ(messages.back(), "Status: Downloaded newer image for " + remote);
  EXPECT_EQ(get(remote).digest(), digest);
}

// Saves an image, drops its name, loads the archive and expects the same name and configuration
// back. It then loads the fixture again to see what becomes of an image that loses its name to
// another.
TEST_F(BridgeImagesDaemon, SaveAndLoadKeepTheImage) {
  const auto reference = "docker.io/library/busybox:latest";
  auto before = configDigest(reference);
  auto archive = runBlocking<fs::path>([&] { return service.save({"busybox"}, std::nullopt, daemon->dataDirectory(), logger); });
  ASSERT_TRUE(fs::exists(archive));
  // Having manifest.json without index.json means the archive is in the form of docker save and
  // not an OCI image layout.
  auto listing = capture("tar -tf " + kbtest::shellQuote(archive.string()));
  EXPECT_NE(listing.find("manifest.json"), std::string::npos);
  EXPECT_EQ(listing.find("index.json"), std::string::npos);

  // The second tag keeps the image stored while its main name is removed, so the name found after
  // the load can only come from the archive.
  tag(reference, "docker.io/library/busybox:keep");
  remove(reference);
  auto load = [&](const fs::path& path) {
    auto names = runBlocking<std::vector<LoadedImageName>>(
        [&] { return service.load(path, Platform::current(), daemon->dataDirectory(), logger); });
    std::vector<std::string> references;
    for (const auto& name : names) references.push_back(name.reference);
    return references;
  };
  auto loaded = load(archive);
  // Deletes the archive's whole parent directory, and only once the load has read the file.
  fs::remove_all(archive.parent_path());
  EXPECT_EQ(loaded, std::vector<std::string>{reference});
  EXPECT_EQ(configDigest(reference), before);

  // The fixture archive is an OCI image layout. When the saved form's manifest differs, the image
  // loaded from it loses its name to the fixture's and stays as a dangling one.
  const auto fromArchive = get(reference).digest();
  EXPECT_EQ(load(kbtest::fixtureImage()), std::vector<std::string>{reference});
  remove("docker.io/library/busybox:keep");
  // With equal digests the second load replaced nothing and there is no dangling image to look
  // for. Otherwise the earlier image is found as "untagged@" and its digest, and since no other
  // name holds it, removing it must delete the digest too.
  if (get(reference).digest() != fromArchive) {
    const auto dangling = "untagged@" + fromArchive;
    ASSERT_TRUE(stored(dangling));
    EXPECT_TRUE(remove(dangling).deletedDigest);
  }
}

TEST_F(BridgeImagesDaemon, ImportStoresARootFileSystemUnderItsName) {
  auto work = daemon->home() / "import";
  fs::create_directories(work / "root/etc");
  { std::ofstream(work / "root/etc/hello") << "hello\n"; }
  // With -C and "." the entries are relative to the root directory, so the file is stored as
  // ./etc/hello and not under its host path.
  ASSERT_EQ(kbtest::runCommand("tar -C " + kbtest::shellQuote((work / "root").string()) + " -cf " +
                               kbtest::shellQuote((work / "root.tar").string()) + " ."),
            0);
  // The bare name "imported" and the tag "1" must come back as a full reference with the default
  // registry and library path filled in.
  auto result = runBlocking<ImageImportResult>([&] {
    return service.importImage(work / "root.tar", "imported", "1", "from a test", {}, Platform::current(),
                               daemon->dataDirectory(), logger);
  });
  EXPECT_EQ(result.reference, "docker.io/library/imported:1");
  EXPECT_EQ(get(result.reference).digest(), result.digest);
  auto image = get(result.reference);
  auto images = clients->images();
  auto platform = Platform::current();
  // Unpacking shows that the stored layer can be made into a snapshot, which a matching digest
  // alone would not.
  auto unpacked = runBlocking<hostservice::SnapshotInfo>([&] { return images->unpack(image, platform); });
  EXPECT_TRUE(fs::exists(unpacked.source));
  // Sixty-four hex characters make a well-formed sha256 digest, so the refusal is about naming an
  // import by digest and not about bad syntax.
  EXPECT_THROW(service.resolveImportReference("imported@sha256:" + std::string(64, 'a'), std::nullopt), ClientImageError);
  remove(result.reference);
}

TEST_F(BridgeImagesDaemon, DeleteByIDConflictsWhileTwoTagsRemain) {
  const auto reference = "docker.io/library/busybox:latest";
  tag(reference, "docker.io/library/busybox:second");
  // Skips the seven characters of "sha256:" and takes the next twelve, the usual length of a short
  // ID.
  auto shortId = get(reference).digest().substr(7, 12);
  try {
    // The digest has at least two names here, so deleting by ID would have to choose between them.
    // The service must refuse with a conflict and leave both.
    remove(shortId);
    ADD_FAILURE() << "deleted by short ID";
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::conflict);
  }
  auto byName = remove("busybox:second");
  // Only the name goes. The image's content is still in use by busybox:latest, so no digest is
  // reported as deleted.
  EXPECT_FALSE(byName.deletedDigest);
  EXPECT_TRUE(stored(reference));
  try {
    remove("nothing-here");
    ADD_FAILURE();
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::notFound);
  }
}

TEST_F(BridgeImagesDaemon, PruneKeepsImagesInUseUnderAnotherSpelling) {
  const auto reference = "docker.io/library/busybox:latest";
  auto digest = get(reference).digest();
  // A reference with a digest and no tag is what prune treats as dangling.
  const auto dangling = "docker.io/library/busybox@" + digest;
  tag(reference, dangling);
  tag(reference, "docker.io/library/unused:1");
  tag(reference, "docker.io/library/used:1");

  auto containers = clients->containers();
  hostservice::ContainerConfiguration configuration;
  configuration.id = "prune-user";
  configuration.image = get("docker.io/library/used:1").description();
  // The container records "used:1" while the store lists "docker.io/library/used:1". Prune has to
  // bring both to one form, or it would remove the image under the container.
  configuration.image.reference = "used:1";  // the short spelling
  configuration.initProcess.executable = "/bin/sh";
  auto kernelClient = clients->kernel();
  auto platform = Platform::current();
  auto kernel = runBlocking<hostservice::Kernel>([&] { return kernelClient->defaultKernel(platform); });
  hostservice::ContainerCreateOptions options;
  runBlocking<std::vector<std::string>>([&] { return containers->create(configuration, options, kernel); });

  auto dangled = runBlocking<ImagePruneResult>([&] { return service.prune({}, logger); });
  // Without filters only dangling images go. The exact count also needs earlier tests to have left
  // none behind in the shared daemon.
  ASSERT_EQ(dangled.results.size(), 1u);
  EXPECT_EQ(dangled.results[0].untagged, dangling);
  // Other tags still name the same digest, so only the reference is dropped and no space is
  // gained.
  EXPECT_FALSE(dangled.results[0].deletedDigest);
  EXPECT_EQ(dangled.spaceReclaimed, 0);

  // The filter dangling=false widens the prune to tagged images that no container uses. Other
  // unused tags may go as well, so the test looks for one name in the list and doesn't compare all
  // of it.
  auto all = runBlocking<ImagePruneResult>([&] { return service.prune({{"dangling", {"false"}}}, logger); });
  std::vector<std::string> pruned;
  for (const auto& r : all.results) pruned.push_back(r.untagged);
  EXPECT_NE(std::find(pruned.begin(), pruned.end(), "docker.io/library/unused:1"), pruned.end());
  EXPECT_TRUE(stored("docker.io/library/used:1"));
  runBlocking([&] { return containers->remove("prune-user", true); });
}

}  // namespace
}  // namespace keelbridge
