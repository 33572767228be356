// Pull, push, save and login against a loopback docker-registry, and clean failures
// against a misbehaving one.

#include <ImageOps.hpp>
#include <ImageStore.hpp>
#include <ImageStoreAdapter.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/keychain/Keychain.hpp>
#include <hostservice/oci/Digest.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TestServers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace hostservice;
using hosttest::codeOf;
using namespace hostservice::imageops;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const std::string kFixtures = HOSTIMAGES_FIXTURE_DIR;
const std::string kPython = "/usr/bin/python3";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp overwrites the six X's in place, so the template has to be a writable string of its own.
// The caller owns the directory and removes it.
fs::path makeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// The docker-registry of the fixture script.
class LocalRegistry : public hosttest::LocalRegistry {
 public:
  explicit LocalRegistry(const std::string& user = {}, const std::string& password = {})
      : hosttest::LocalRegistry(kFixtures + "/registry/registry.py", user, password) {}
  // Where the registry keeps a blob's bytes.
  fs::path blobData(const std::string& digest) const {
    // For a digest "sha256:ab12…" the hex part is "ab12…", and the path ends in
    // blobs/sha256/ab/ab12…/data: the first two digits name a directory of their own above the
    // full one.
    auto hex = oci::digestHex(digest);
    return dir() / "storage" / "docker" / "registry" / "v2" / "blobs" / "sha256" / hex.substr(0, 2) / hex / "data";
  }
};

// The misbehaving registry; killed by its pid.
class FakeRegistry : public hosttest::PortProcess {
 public:
  FakeRegistry() : PortProcess({kPython, kFixtures + "/registry/fake_registry.py", "--lifetime", "600"}) {}
};

// A data directory with its image store.
struct Store {
  // Members are initialised in the order they are declared, whatever this list says: dir has to
  // stay first because the others are built from it, then images for the adapter, then the adapter
  // for the transfer.
  Store() : dir(makeTempDir("kbhs")), images(dir), adapter(images, dir), transfer(adapter, dir) {}
  // The body runs before the members are destroyed, so the directory goes while the image store,
  // adapter and transfer still exist.
  ~Store() { fs::remove_all(dir); }
  fs::path blobs() const { return dir / "content" / "blobs" / "sha256"; }
  // Counts every entry of the directory, temporaries included, so a leftover of a failed pull
  // shows up as well. The iterator throws if the blob directory itself does not exist.
  std::size_t blobCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(blobs()), fs::directory_iterator()));
  }
  fs::path dir;
  daemon::ImageStore images;
  ImageStoreAdapter adapter;
  ImageTransfer transfer;
};

// The loopback registries are reached over plain HTTP, so the scheme is set here for every pull;
// the callback is moved in because the parameter is a copy already.
PullOptions overHttp(TransferProgress progress = {}) {
  PullOptions o;
  o.scheme = RegistrySchemeKind::http;
  o.progress = std::move(progress);
  return o;
}

PushOptions pushHttp(TransferProgress progress = {}) {
  PushOptions o;
  o.scheme = RegistrySchemeKind::http;
  o.progress = std::move(progress);
  return o;
}

// Runs f and returns the text of the HostError it throws, with its code in *code when asked for.
// When f throws nothing the test is marked failed but goes on, and *code keeps its former value.
// An exception of another type passes through to the caller.
template <class F>
std::string failure(F&& f, ErrorCode* code = nullptr) {
  try {
    f();
  } catch (const HostError& e) {
    if (code) *code = e.code();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The busybox image is built once and each registry is started by the first test that asks for it;
// the whole suite then shares them. Tests therefore push to repositories of their own, but the
// registry's blob files, stored by digest, are common to all that push the same image.
class ImageTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtureDir_ = makeTempDir("kbbb");
    // The script's standard output is dropped, its errors stay visible. A non-zero exit fails the
    // suite's set-up, since seed() depends on the image being there.
    std::string cmd = kPython + " " + kFixtures + "/make_busybox_image.py " + fixtureDir_.string() +
                      " --reference docker.io/library/busybox:latest --name busybox >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // The registries are static and would otherwise live until the program ends, so they are let
    // go here, before the fixture directory is removed.
    registry_.reset();
    secured_.reset();
    fake_.reset();
    fs::remove_all(fixtureDir_);
  }
  static LocalRegistry& registry() {
    // Started on first use, so a run filtered to other tests launches no server. A failed start
    // throws because the ASSERT macros work only in functions that return void.
    if (!registry_) registry_ = std::make_unique<LocalRegistry>();
    if (!registry_->started()) throw std::runtime_error("registry did not start");
    return *registry_;
  }
  static LocalRegistry& secured() {
    // The credentials are the ones LoginChecksCredentialsAndPullUsesThem logs in with; the two
    // have to change together.
    if (!secured_) secured_ = std::make_unique<LocalRegistry>("alice", "s3cret");
    if (!secured_->started()) throw std::runtime_error("registry did not start");
    return *secured_;
  }
  static FakeRegistry& fake() {
    if (!fake_) fake_ = std::make_unique<FakeRegistry>();
    if (!fake_->started()) throw std::runtime_error("fake registry did not start");
    return *fake_;
  }
  // A store holding the busybox fixture, also named `reference`.
  static void seed(Store& s, const std::string& reference) {
    // The loaded image carries the name "busybox"; the tag adds `reference` as a second name for
    // the same content, and tests use either.
    s.images.load(fixtureDir_ / "busybox");
    s.images.tag("busybox", reference);
  }

  static inline fs::path fixtureDir_;
  static inline std::unique_ptr<LocalRegistry> registry_, secured_;
  static inline std::unique_ptr<FakeRegistry> fake_;
};

}  // namespace

TEST_F(ImageTransferTest, PushThenPullGivesTheSameContent) {
  // Source and target have separate data directories and meet only in the registry, so what the
  // target holds afterwards came through the push and the pull.
  Store source;
  auto name = registry().host() + "/test/busybox:1";
  seed(source, name);
  // Progress events are increments, not running totals: "add-total-size" announces bytes to come
  // and "add-size" reports bytes done, so both are summed over all batches and must agree at the
  // end.
  std::int64_t pushed = 0, pushTotal = 0;
  source.transfer.push(name, pushHttp([&](const std::vector<ProgressEvent>& batch) {
    for (const auto& e : batch) {
      if (e.event == "add-size") pushed += e.value;
      if (e.event == "add-total-size") pushTotal += e.value;
    }
  }));
  // Without this the comparison below would also pass as 0 == 0 when no event arrived at all.
  EXPECT_GT(pushTotal, 0);
  EXPECT_EQ(pushed, pushTotal);

  Store target;
  std::int64_t pulled = 0, pullTotal = 0, items = 0;
  auto image = target.transfer.pull(name, Platform::current(), overHttp([&](const std::vector<ProgressEvent>& batch) {
    for (const auto& e : batch) {
      if (e.event == "add-size") pulled += e.value;
      if (e.event == "add-total-size") pullTotal += e.value;
      if (e.event == "add-items") items += e.value;
    }
  }));
  auto original = source.images.get(name);
  EXPECT_EQ(image.reference, name);
  EXPECT_EQ(image.digest(), original.digest());
  EXPECT_EQ(target.images.get(name).digest(), original.digest());
  EXPECT_EQ(pulled, pullTotal);
  EXPECT_EQ(items, 1);
  // Every blob of the image is stored under its own digest.
  auto manifest = target.images.manifest(image, Platform::current());
  // The file name alone proves nothing, so each layer is hashed again and compared with the digest
  // the manifest gives.
  for (const auto& layer : manifest["layers"]) {
    std::string digest = layer["digest"];
    EXPECT_EQ(oci::sha256DigestOfFile(target.blobs() / oci::digestHex(digest)), digest);
  }
  // Reading the configuration shows that its blob, which is not among the layers, was stored too
  // and parses.
  EXPECT_EQ(target.images.config(image, Platform::current())["os"], "linux");

  // A second pull finds the layers stored and moves none of them.
  std::int64_t again = 0;
  target.transfer.pull(name, Platform::current(), overHttp([&](const std::vector<ProgressEvent>& batch) {
    for (const auto& e : batch)
      if (e.event == "add-size") again += e.value;
  }));
  EXPECT_EQ(again, 0);
}

// The states each blob goes through, by kind of transfer and by what is already there.
TEST_F(ImageTransferTest, TransfersReportEachLayersState) {
  // Makes a progress callback that appends the state texts to the caller's vector. It holds a
  // reference, so the vector has to outlive the transfer.
  auto states = [](std::vector<std::string>& out) {
    return [&out](const std::vector<ProgressEvent>& batch) {
      for (const auto& e : batch) {
        if (e.event != "custom") continue;
        // A failed ASSERT in here leaves only the callback, not the test.
        ASSERT_TRUE(e.text);
        // Each text is a twelve-character identifier, a colon, a space and the state: in
        // "0123456789ab: Pushed" the separator is at 12 and the state starts at 14.
        ASSERT_EQ(e.text->find(": "), 12u) << *e.text;
        out.push_back(e.text->substr(14));
      }
    };
  };
  auto count = [](const std::vector<std::string>& texts, const std::string& state) {
    return std::count(texts.begin(), texts.end(), state);
  };
  Store source;
  // A repository of its own matters here: other tests push the same blobs to the shared registry,
  // and the first push must still report them as pushed.
  auto name = registry().host() + "/test/states:1";
  seed(source, name);
  std::vector<std::string> first, second;
  source.transfer.push(name, pushHttp(states(first)));
  source.transfer.push(name, pushHttp(states(second)));
  ASSERT_GE(count(first, "Pushed"), 2);  // the layer and the configuration
  // Each blob reports "Pushing" once before it ends as "Pushed".
  EXPECT_EQ(count(first, "Pushing"), count(first, "Pushed"));
  // The second push finds what the first one sent, so the same number of blobs turn up as present
  // and none is sent again.
  EXPECT_EQ(count(second, "Layer already exists"), count(first, "Pushed"));
  EXPECT_EQ(count(second, "Pushed"), 0);

  Store target;
  std::vector<std::string> fresh, stored;
  target.transfer.pull(name, Platform::current(), overHttp(states(fresh)));
  target.transfer.pull(name, Platform::current(), overHttp(states(stored)));
  // std::count gives a signed number; the layer count is cast to match it, which avoids comparing
  // signed with unsigned.
  auto layers = static_cast<std::ptrdiff_t>(target.images.manifest(target.images.get(name), Platform::current())["layers"].size());
  EXPECT_EQ(count(fresh, "Pulling fs layer"), layers);
  EXPECT_EQ(count(fresh, "Download complete"), layers);
  // The whole list is compared, so the second pull may report nothing besides one "Already exists"
  // for each layer.
  EXPECT_EQ(stored, std::vector<std::string>(static_cast<std::size_t>(layers), "Already exists"));
}

// Only the second name is pushed, to a repository the image was never pushed to under its first
// name. The pull then asks by digest instead of by tag and must store the image under that very
// reference.
TEST_F(ImageTransferTest, RetaggedImagePushesAndPullsByDigest) {
  Store source;
  auto first = registry().host() + "/test/retag:a";
  auto second = registry().host() + "/other/name:v2";
  seed(source, first);
  source.images.tag(first, second);
  source.transfer.push(second, pushHttp());
  auto digest = source.images.get(second).digest();

  Store target;
  auto byDigest = registry().host() + "/other/name@" + digest;
  auto image = target.transfer.pull(byDigest, Platform::current(), overHttp());
  EXPECT_EQ(image.digest(), digest);
  EXPECT_EQ(target.images.get(byDigest).digest(), digest);
}

TEST_F(ImageTransferTest, MissingPlatformAndMissingContent) {
  Store source;
  auto name = registry().host() + "/test/platforms:1";
  seed(source, name);
  source.transfer.push(name, pushHttp());

  Store target;
  ErrorCode code{};
  // The fixture image has no entry for this platform, so the pull must end with an error that says
  // so and not fall back to another entry.
  Platform other{"linux", "s390x"};
  auto text = failure([&] { target.transfer.pull(name, other, overHttp()); }, &code);
  EXPECT_EQ(code, ErrorCode::notFound);
  EXPECT_NE(text.find("does not support required platforms"), std::string::npos) << text;
  // Neither a reference nor a single blob may remain, which covers the manifests the pull had to
  // read to find out that the platform is missing.
  EXPECT_EQ(target.images.list().size(), 0u);
  EXPECT_EQ(target.blobCount(), 0u);

  // A layer gone from the store: push names the content that is missing.
  auto manifest = source.images.manifest(source.images.get(name), Platform::current());
  // The layer file is deleted behind the store's back while the manifest still names it. The
  // registry holds this layer from the push above, in the same repository, yet the second push
  // must fail because the local copy is gone.
  std::string layer = manifest["layers"][0]["digest"];
  fs::remove(source.blobs() / oci::digestHex(layer));
  auto again = registry().host() + "/test/platforms:2";
  source.images.tag(name, again);
  text = failure([&] { source.transfer.push(again, pushHttp()); }, &code);
  EXPECT_EQ(code, ErrorCode::notFound);
  // The message carries the name of the error code as well as the digest.
  EXPECT_NE(text.find("notFound"), std::string::npos);
  EXPECT_NE(text.find("Content with digest " + layer), std::string::npos) << text;
}

TEST_F(ImageTransferTest, LoginChecksCredentialsAndPullUsesThem) {
  auto server = "http://" + secured().host();
  Store store;
  // A refused login must throw, must not echo the password in its message and must leave nothing
  // in the keychain.
  auto text = failure([&] { login(server, "alice", "wrong", RegistrySchemeKind::http, store.dir); });
  EXPECT_EQ(text.find("wrong"), std::string::npos);  // the password is not repeated
  EXPECT_FALSE(keychain::Keychain::inDataDirectory(store.dir).find(secured().host()));

  login(server, "alice", "s3cret", RegistrySchemeKind::http, store.dir);
  // The login was given a URL with a scheme, the lookup uses the bare host and port: the entry is
  // kept under the stripped name.
  auto saved = keychain::Keychain::inDataDirectory(store.dir).find(secured().host());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->username, "alice");

  auto name = secured().host() + "/private/busybox:1";
  seed(store, name);
  // No credentials are passed in the options. The transfer takes them from the keychain in its own
  // data directory, which is the one the login wrote to.
  store.transfer.push(name, pushHttp());
  // A second data directory has a keychain of its own, so the login made for the first store does
  // not count here. The same pull works once this store has logged in too.
  Store other;
  EXPECT_THROW(other.transfer.pull(name, Platform::current(), overHttp()), HostError);  // no credentials
  login(server, "alice", "s3cret", RegistrySchemeKind::http, other.dir);
  EXPECT_EQ(other.transfer.pull(name, Platform::current(), overHttp()).digest(), store.images.get(name).digest());
}

TEST_F(ImageTransferTest, MisbehavingRegistryFailsCleanly) {
  Store store;
  // All five pulls go into one store, so the two checks after the loop catch what any of them left
  // behind.
  for (const char* repository : {"garbage", "truncated", "mismatch", "long", "status"}) {
    auto name = fake().host() + "/" + repository + "/image:latest";
    EXPECT_THROW(store.transfer.pull(name, Platform::current(), overHttp()), HostError) << repository;
  }
  EXPECT_EQ(store.blobCount(), 0u);  // nothing half-written, no temporary left
  EXPECT_TRUE(store.images.list().empty());
  // These fail on the reference itself: capitals in the repository path, a doubled colon, a port
  // above 65535. They must give invalidArgument, where the pulls above only need some HostError.
  for (const char* bad : {"example.com/UPPER/case", "a::b", "registry:99999/x", ""}) {
    // Set anew for each reference, because failure() leaves the code untouched when nothing is
    // thrown.
    ErrorCode code{};
    auto text = failure([&] { store.transfer.pull(bad, Platform::current(), overHttp()); }, &code);
    EXPECT_EQ(code, ErrorCode::invalidArgument) << bad << ": " << text;
  }
}

TEST_F(ImageTransferTest, DamagedLayerLeavesNoBlobAndNoImage) {
  Store source;
  auto name = registry().host() + "/test/damaged:1";
  seed(source, name);
  source.transfer.push(name, pushHttp());
  auto manifest = source.images.manifest(source.images.get(name), Platform::current());
  std::string layer = manifest["layers"][0]["digest"];
  // The damage is done to the registry's own file on disk, so the registry serves the wrong bytes
  // under the right digest.
  auto data = registry().blobData(layer);
  ASSERT_TRUE(fs::exists(data));
  auto size = fs::file_size(data);
  // The damages are applied in order to the same file: the second one starts from the half the
  // first one left.
  struct Damage {
    const char* what;
    std::function<void()> apply;
  } damages[] = {
      {"truncated", [&] { fs::resize_file(data, size / 2); }},
      {"other bytes", [&] {
         // Growing the file back fills its second half with zeros, and three other bytes are then
         // put at its start. The length is right again, so only the digest can tell that the
         // content is wrong.
         fs::resize_file(data, size);
         // Opened for reading and writing, the file keeps its bytes; opened for writing alone it
         // would be emptied.
         std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f.put('\x5a').put('\x5a').put('\x5a');
       }},
  };
  for (auto& d : damages) {
    d.apply();
    // A fresh store for each damage, so a layer stored earlier cannot make the pull succeed.
    Store target;
    EXPECT_THROW(target.transfer.pull(name, Platform::current(), overHttp()), HostError) << d.what;
    EXPECT_FALSE(fs::exists(target.blobs() / oci::digestHex(layer))) << d.what;
    for (const auto& e : fs::directory_iterator(target.blobs()))  // whole, verified blobs only
      EXPECT_EQ(oci::sha256DigestOfFile(e.path()), "sha256:" + e.path().filename().string()) << d.what;
    EXPECT_TRUE(target.images.list().empty()) << d.what;
  }
}

// A stored layer of the right size with one byte changed is found by the unpack that reads it:
// set aside, the unpack fails naming it, and the next load or pull stores it again.
TEST_F(ImageTransferTest, AStoredLayerWithOneByteChangedIsStoredAgainByTheNextLoadOrPull) {
  Store source;
  auto name = registry().host() + "/test/spoilt:1";
  seed(source, name);
  source.transfer.push(name, pushHttp());
  // Each case pairs a place in the blob with a way to get the layer back, from the fixture on disk
  // or from the registry.
  struct Case {
    const char* what;
    double at;  // where in the blob the byte changes
    std::function<void(Store&)> storeAgain;
  };
  const Case cases[] = {
      {"a load, the byte in the middle", 0.5, [&](Store& s) { s.images.load(fixtureDir_ / "busybox"); }},
      {"a pull, the last byte", 1.0, [&](Store& s) { s.transfer.pull(name, Platform::current(), overHttp()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    seed(s, name);
    auto image = s.images.get(name);
    const std::string layer = s.images.manifest(image, Platform::current())["layers"][0]["digest"];
    const auto blob = s.blobs() / oci::digestHex(layer);
    const auto size = fs::file_size(blob);
    {
      std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
      // A fraction of 1.0 would land one past the end, so the offset is held to the last byte: for
      // 1000 bytes, 0.5 gives 500 and 1.0 gives 999.
      const auto at = std::min<std::streamoff>(static_cast<std::streamoff>(static_cast<double>(size) * c.at),
                                               static_cast<std::streamoff>(size) - 1);
      f.seekg(at);
      const char was = static_cast<char>(f.get());
      // Reading moved the position on by one, and a file stream needs a seek between a read and a
      // write anyway.
      f.seekp(at);
      // Flipping one bit changes the byte whatever its value was, which writing a fixed byte would
      // not ensure.
      f.put(static_cast<char>(was ^ 0x01));
    }
    // The size must be unchanged, or a plain size check could find the damage and the digest would
    // go untested.
    ASSERT_EQ(fs::file_size(blob), size);
    EXPECT_EQ(failure([&] { s.images.unpack(image, Platform::current()); }),
              HostError::describe(ErrorCode::internalError,
                                  "blob " + layer + " does not match its digest: set aside, to be stored again by the next pull or load",
                                  nullptr));
    // With the damaged file out of the way the layer counts as missing, which is what makes the
    // next load or pull store it again.
    EXPECT_FALSE(fs::exists(blob));
    c.storeAgain(s);
    EXPECT_EQ(oci::sha256DigestOfFile(blob), layer);
    EXPECT_TRUE(fs::is_regular_file(s.images.unpack(image, Platform::current()).source));
  }
}

TEST_F(ImageTransferTest, FetchPullsOnlyWhatAPlatformLacks) {
  LocalRegistry own;  // its blobs are not shared with the tests that damage them
  ASSERT_TRUE(own.started());
  Store source;
  auto name = own.host() + "/test/fetch:1";
  seed(source, name);
  source.transfer.push(name, pushHttp());
  auto manifest = source.images.manifest(source.images.get(name), Platform::current());
  std::string config = manifest["config"]["digest"], layer = manifest["layers"][0]["digest"];

  Store target;
  int pulls = 0;
  // Handed to fetch as the way to pull. The counter shows when fetch chose to use it.
  auto pullCurrent = [&] {
    ++pulls;
    return target.transfer.pull(name, Platform::current(), overHttp());
  };
  // The cases run in order on one target store, so pullsAfter is a running total: the first pull
  // makes 1, a complete image keeps it at 1, and each removed blob adds one more.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int pullsAfter;
  } cases[] = {
      {"not stored at all", [] {}, 1},
      {"complete", [] {}, 1},
      {"a layer gone", [&] { fs::remove(target.blobs() / oci::digestHex(layer)); }, 2},
      {"the configuration gone", [&] { fs::remove(target.blobs() / oci::digestHex(config)); }, 3},
  };
  for (auto& c : cases) {
    c.arrange();
    auto image = target.images.fetch(name, Platform::current(), pullCurrent);
    EXPECT_EQ(image.digest(), source.images.get(name).digest()) << c.what;
    EXPECT_EQ(pulls, c.pullsAfter) << c.what;
    EXPECT_NO_THROW(target.images.checkContent(image, Platform::current())) << c.what;
  }

  // Without a pull the missing blob is named; a platform the image does not name is never pulled.
  fs::remove(target.blobs() / oci::digestHex(layer));
  ErrorCode code{};
  auto text = failure([&] { target.images.fetch(name, Platform::current()); }, &code);
  EXPECT_EQ(code, ErrorCode::notFound);
  EXPECT_NE(text.find("Content with digest " + layer + " not found"), std::string::npos) << text;
  Platform other{"linux", "s390x"};
  // The callback is offered here, but the image's index is stored and lacks the platform, so
  // another pull could not help and the count below stays at 3.
  text = failure([&] { target.images.fetch(name, other, pullCurrent); }, &code);
  EXPECT_EQ(code, ErrorCode::notFound);
  EXPECT_NE(text.find("does not support required platforms"), std::string::npos) << text;
  EXPECT_EQ(pulls, 3);
}

TEST_F(ImageTransferTest, SaveWritesALayoutInReferenceOrder) {
  Store store;
  // Together with "busybox" the image has three names in this store, all for the same content.
  seed(store, "example.com/b:2");
  store.images.tag("busybox", "example.com/a:1");
  auto out = makeTempDir("kbsv");
  // The names are given in reverse alphabetical order, so a save that sorted them would fail the
  // checks on index.json.
  store.transfer.save({"example.com/b:2", "example.com/a:1"}, std::nullopt, out);
  auto index = json::parse(readText(out / "index.json"));
  ASSERT_EQ(index["manifests"].size(), 2u);
  EXPECT_EQ(index["manifests"][0]["annotations"]["io.containerd.image.name"], "example.com/b:2");
  EXPECT_EQ(index["manifests"][1]["annotations"]["io.containerd.image.name"], "example.com/a:1");
  EXPECT_TRUE(fs::exists(out / "oci-layout"));
  for (const auto& e : fs::directory_iterator(out / "blobs" / "sha256"))
    EXPECT_EQ(oci::sha256DigestOfFile(e.path()), "sha256:" + e.path().filename().string());

  // The layout loads into another store.
  Store other;
  // One image comes back for each saved reference, although both share the same blobs.
  EXPECT_EQ(other.images.load(out).size(), 2u);
  EXPECT_EQ(other.images.get("example.com/a:1").digest(), store.images.get("busybox").digest());

  // With a platform the image offers none of, and with missing content, nothing is written.
  auto none = makeTempDir("kbsv");
  ErrorCode code{};
  // The target "x" does not exist beforehand, so a save that fails halfway would give itself away
  // by creating it. It is checked after both failures.
  auto text = failure([&] { store.transfer.save({"example.com/a:1"}, Platform{"linux", "s390x"}, none / "x"); }, &code);
  EXPECT_NE(text.find("does not support required platforms"), std::string::npos) << text;
  auto manifest = store.images.manifest(store.images.get("busybox"), Platform::current());
  fs::remove(store.blobs() / oci::digestHex(manifest["layers"][0]["digest"].get<std::string>()));
  text = failure([&] { store.transfer.save({"example.com/a:1"}, std::nullopt, none / "x"); }, &code);
  EXPECT_NE(text.find("Content with digest"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(none / "x"));
  EXPECT_EQ(code, ErrorCode::notFound);
  failure([&] { store.transfer.save({"example.com/none:1"}, std::nullopt, none / "x"); }, &code);
  EXPECT_EQ(code, ErrorCode::notFound);
  fs::remove_all(out);
  fs::remove_all(none);
}

TEST(RunConcurrently, AtMostThreeAtOnceAndStopsAfterAFailure) {
  // The width is held between 1 and 3: 0 still runs one task at a time, and 8 runs no more than
  // three.
  for (std::size_t width : {0u, 1u, 3u, 8u}) {
    std::atomic<int> running{0}, peak{0}, done{0};
    runConcurrently(12, width, [&](std::size_t) {
      int now = ++running;
      // Raises peak to now without a lock. When another thread changed peak in between, the
      // exchange fails, p takes the new value and the loop ends if that is already as high.
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // The pause makes tasks overlap, so too many running at once would show in peak.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      ++done;
    });
    // All twelve are done when the call returns: it waits for its tasks.
    EXPECT_EQ(done, 12);
    EXPECT_LE(peak, static_cast<int>(std::clamp<std::size_t>(width, 1, 3))) << width;
  }
  std::atomic<int> started{0};
  // Task 1 fails after 2 ms, while most of the fifty have not begun. Those already running may
  // finish, but no run of all fifty is allowed, and the error reaches the caller.
  EXPECT_THROW(runConcurrently(50, 3,
                               [&](std::size_t i) {
                                 ++started;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                 if (i == 1) throw HostError(ErrorCode::internalError, "boom");
                               }),
               HostError);
  EXPECT_LT(started, 50);
}

TEST(RegistryKey, StripsSchemeAndPath) {
  // Docker Hub's host names all map to "docker.io", so credentials saved under one are found under
  // the others. Elsewhere the host is put in lower case and a port is kept.
  EXPECT_EQ(registryKey("https://index.docker.io/v1/"), "docker.io");
  EXPECT_EQ(registryKey("registry-1.docker.io"), "docker.io");
  EXPECT_EQ(registryKey("http://127.0.0.1:5000/"), "127.0.0.1:5000");
  EXPECT_EQ(registryKey("Example.COM"), "example.com");
  EXPECT_EQ(registryKey("HTTP://Example.com:5000/v2/"), "example.com:5000");
  for (const char* other : {"ftp://127.0.0.1:5000", "file:///etc", "gopher://x/y"})
    EXPECT_EQ(hosttest::codeOf([&] { registryKey(other); }), ErrorCode::invalidArgument) << other;
}

TEST(RegistrySchemeKind, OnlyHttpAndHttpsAreSchemes) {
  EXPECT_EQ(parseRegistryScheme("http"), RegistrySchemeKind::http);
  EXPECT_EQ(parseRegistryScheme("https"), RegistrySchemeKind::https);
  EXPECT_EQ(json(RegistrySchemeKind::http), "http");
  EXPECT_EQ(json("https").get<RegistrySchemeKind>(), RegistrySchemeKind::https);
  // Nothing else falls back to either scheme, whether named in a call or in a request body.
  for (const json& bad : {json("ftp"), json("HTTPS"), json(""), json("https "), json(1), json(nullptr)}) {
    // The match is exact, case and trailing space included. Values that are not strings must give
    // this error as well, and not one of the JSON library's own.
    EXPECT_EQ(codeOf([&] { (void)bad.get<RegistrySchemeKind>(); }), ErrorCode::invalidArgument) << bad.dump();
  }
  EXPECT_THROW(parseRegistryScheme("file"), HostError);
  // value() uses its default only when the key is absent. A scheme that is present but unknown
  // must throw, or a mistyped request would quietly go out over https.
  const json body{{"scheme", "gopher"}};
  EXPECT_THROW((void)body.value("scheme", RegistrySchemeKind::https), HostError);
  EXPECT_EQ(json::object().value("scheme", RegistrySchemeKind::https), RegistrySchemeKind::https);
}
