// The builder's client side: the build client over a dialled connection, the preparation of
// base images from the local store, and the start of the builder container.

#include "BuilderShare.hpp"

#include <hostservice/Builder.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/detail/InTree.hpp>
#include <hostservice/detail/Lower.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostservice {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using detail::lower;

bool samePlatform(const json& entry, const Platform& platform) {
  if (!entry.contains("platform")) return true;  // a single manifest names none
  const auto& p = entry["platform"];
  return p.value("os", "") == platform.os &&
         oci::normalizeArchitecture(p.value("architecture", "")) == platform.normalizedArchitecture();
}

// Where a build's base images are staged: the OCI layout of their manifests and configurations
// (and of their layers' blobs where the builder takes them in from those) in `layout`, and their
// snapshots mounted read-only in the builder container below `mounts` (a path of the builder's).
struct PendingAttach {
  std::size_t base;  // in the builder's list
  ImageRecord image;
  std::string manifestDigest;
  json layers;  // the manifest's
};

struct BaseStaging {
  const BuilderShare* share = nullptr;
  fs::path layout;  // in the share
  std::string mounts;
  std::string stage;
  bool attach = false;  // the builder stands its bases on their snapshots (overlay storage)
  RawClient* host = nullptr;
  std::vector<PendingAttach>* pending = nullptr;  // bases to attach when the builder asks
};

// An OCI layout holding the base images for `platform`; gives the builder's list of {layout,
// ref (the entry's name in the layout), name (the normalised reference), written (the name as
// the Dockerfile gives it), id (the configuration's digest, less "sha256:"), layers (the image's
// layer descriptors by uncompressed digest), mounts (where the image's snapshot is mounted in the
// builder, given by attachBases: the directories of its stack's layers, the top first; none where
// its layers' blobs are in the layout instead), attach (it is to be attached when the builder
// asks), attachError (why it has no mounts)}.
Task<json> stageBaseImages(ImageClient& images, const std::vector<std::string>& names, const Platform& platform,
                           const BaseStaging& staging) {
  const auto& share = *staging.share;
  const auto& dir = staging.layout;
  json bases = json::array();
  json manifests = json::array();
  share.makeDirectories(dir / "blobs" / "sha256");
  for (const auto& written : names) {
    auto name = oci::Reference::normalizeText(written);
    std::optional<ImageRecord> image;
    try {
      image = co_await images.get(name);
    } catch (const HostError& e) {
      if (e.code() != ErrorCode::notFound) throw;
    }
    if (!image) throw HostError(ErrorCode::notFound, "base image " + written + " is not in the local image store");
    auto index = co_await images.index(*image);
    std::optional<json> descriptor;
    for (const auto& entry : index.value("manifests", json::array()))
      if (samePlatform(entry, platform)) {
        descriptor = entry;
        break;
      }
    if (!descriptor)
      throw HostError(ErrorCode::notFound, "base image " + written + " has no content for " + platform.description());
    auto manifest = co_await images.manifest(*image, platform);
    auto config = co_await images.config(*image, platform);
    auto manifestDigest = descriptor->value("digest", "");
    auto configDigest = manifest["config"].value("digest", "");
    json layers = json::object();
    auto diffIds = config.contains("rootfs") ? config["rootfs"].value("diff_ids", json::array()) : json::array();
    auto manifestLayers = manifest.value("layers", json::array());
    for (std::size_t i = 0; i < manifestLayers.size(); ++i)
      if (i < diffIds.size() && diffIds[i].is_string()) layers[diffIds[i].get<std::string>()] = manifestLayers[i];
    const std::vector<std::string> own{manifestDigest, configDigest};
    for (const auto& digest : own)
      share.copyIn(co_await images.contentPath(digest), dir / "blobs" / "sha256" / oci::digestHex(digest));

    // Where the builder's storage can stand on snapshots, each base is attached when the builder
    // asks (attachBases): a build its cache answers needs none. Else its layers go as blobs.
    const bool attachable = !manifestLayers.empty() && diffIds.size() == manifestLayers.size();
    if (!staging.attach || !staging.host || !attachable) {
      for (const auto& layer : manifestLayers) {
        auto digest = layer.value("digest", "");
        share.copyIn(co_await images.contentPath(digest), dir / "blobs" / "sha256" / oci::digestHex(digest));
      }
    } else {
      staging.pending->push_back({bases.size(), *image, manifestDigest, manifestLayers});
    }
    auto ref = "base" + std::to_string(bases.size());
    json entry{{"mediaType", descriptor->value("mediaType", "application/vnd.oci.image.manifest.v1+json")},
               {"digest", manifestDigest},
               {"size", descriptor->value("size", 0)},
               {"annotations", {{"org.opencontainers.image.ref.name", ref}}}};
    manifests.push_back(std::move(entry));
    json base{{"layout", (share.root() / dir).string()},
              {"ref", ref},
              {"name", name},
              {"written", written},
              {"id", oci::digestHex(configDigest)},
              {"layers", std::move(layers)}};
    if (!staging.attach || !staging.host) base["attachError"] = "the builder's storage copies its bases";
    else if (!attachable) base["attachError"] = "its layers cannot be stood on";
    else base["attach"] = true;
    bases.push_back(std::move(base));
  }
  share.writeNew(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  share.writeNew(dir / "index.json", json{{"schemaVersion", 2}, {"manifests", manifests}}.dump());
  co_return bases;
}

// Mounts the pending bases' snapshots in the builder, each image once, and gives the builder's
// list with their mounts; a base whose snapshot cannot stand for its layers gets its layers'
// blobs in the layout instead, and the reason.
Task<json> attachBases(ImageClient& images, const Platform& platform, const BaseStaging& staging, json bases) {
  std::map<std::string, json> attached;  // by manifest digest
  for (const auto& pending : *staging.pending) {
    auto& base = bases.at(pending.base);
    base.erase("attach");
    json mounts;
    std::string attachError;
    if (auto it = attached.find(pending.manifestDigest); it != attached.end()) {
      mounts = it->second;
    } else {
      try {
        json attach = json::object();
        attach["id"] = std::string(kBuilderContainerId);
        attach["image"] = pending.image;
        attach["platform"] = platform;
        attach["destination"] = staging.mounts + "/" + oci::digestHex(pending.manifestDigest);
        attach["stage"] = staging.stage;
        auto reply = co_await staging.host->send("containerAttachImage", std::move(attach));
        // Each image of the stack holds one layer or more: one no deeper than the layers are
        // many stands for them all.
        // and the layers each holds with those below it, fewer at each one down.
        auto given = reply.value("layers", json::array());
        auto counts = reply.value("layerCounts", json::array());
        bool counted = counts.size() == given.size() && !counts.empty() && counts.front() == pending.layers.size();
        for (std::size_t i = 0; counted && i < counts.size(); ++i)
          counted = counts[i].is_number_integer() && counts[i].get<std::int64_t>() > 0 &&
                    (i == 0 || counts[i].get<std::size_t>() < counts[i - 1].get<std::size_t>());
        if (given.empty() || given.size() > pending.layers.size())
          attachError = "its snapshot is " + std::to_string(given.size()) + " images deep";
        else if (!counted)
          attachError = "its snapshot's images do not hold its layers";
        else
          mounts = attached[pending.manifestDigest] = json{{"mounts", std::move(given)}, {"layerCounts", std::move(counts)}};
      } catch (const HostError& e) {
        attachError = "its snapshot cannot be mounted in the builder: " + e.message();
      }
    }
    if (!mounts.is_null()) {
      base["mounts"] = mounts["mounts"];
      base["mountLayers"] = mounts["layerCounts"];
      continue;
    }
    base["attachError"] = attachError;
    for (const auto& layer : pending.layers) {
      auto digest = layer.value("digest", "");
      staging.share->copyIn(co_await images.contentPath(digest),
                            staging.layout / "blobs" / "sha256" / oci::digestHex(digest));
    }
  }
  staging.pending->clear();
  co_return bases;
}

// The blobs of the image `reference` names now: a rebuild that gives the same layers need not
// hand them over again.
Task<json> storedBlobs(ImageClient& images, const std::string& reference, const Platform& platform) {
  json digests = json::array();
  try {
    auto image = co_await images.get(reference);
    auto manifest = co_await images.manifest(image, platform);
    for (const auto& layer : manifest.value("layers", json::array())) {
      auto digest = layer.value("digest", "");
      co_await images.contentPath(digest);  // notFound when the store lacks it
      digests.push_back(digest);
    }
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  co_return digests;
}

// Inside the builder's share, mounted over it read-only on the same path. A builder started
// before it had this mount still reads it through the share.
const fs::path kStagedBases = "bases";

// The builder's side of a build's staging, in its storage: the snapshots' mounts and its records
// of them. A version before the host's own records kept each build's lock beside it.
const fs::path kBuilderStaging = fs::path("storage") / "bases";

// The host's records of builds, in the data directory beside the share and out of the builder's
// reach: each running build's lock, and the builder's lock, which each build holds shared and the
// builder's removal exclusively.
constexpr const char* kBuildRecords = "builder-records";
fs::path buildRecordsDirectory(const fs::path& share) { return share.parent_path() / kBuildRecords; }
constexpr const char* kBuilderLock = "builder.lock";
constexpr const char* kResult = "out.tar";
constexpr const char* kContext = "context";
// The most blobs the builder may ask about at once.
constexpr std::size_t kAskedBlobs = 4096;
constexpr const char* kLockSuffix = ".lock";

UniqueFd openLock(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

bool lockFree(int fd) { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::string_view stemOfLock(std::string_view name) {
  if (!name.ends_with(kLockSuffix)) return {};
  return name.substr(0, name.size() - std::string_view(kLockSuffix).size());
}

// Removes all that a build staged in the share.
void removeStaging(const BuilderShare& share, const std::string& stage) {
  // A directory that is a mount point in the builder's mount namespace only is unmounted there as
  // it goes.
  share.remove(stage);
  share.remove(kStagedBases / stage);
  share.remove(kBuilderStaging / stage);
}

// A build's staging, held from its making to its end: its lock is taken before anything of it
// is made and let go once all of it is gone, so that a staging whose lock is free is one whose
// build has ended, however it ended.
class StagedBuild {
 public:
  StagedBuild(const BuilderShare& share, const std::string& stage)
      : share_(share), stage_(stage), lockPath_(buildLockPath(share.root().parent_path(), stage)) {
    fs::create_directories(lockPath_.parent_path());
    builder_ = openLock(lockPath_.parent_path() / kBuilderLock);
    if (!builder_ || ::flock(builder_.get(), LOCK_SH | LOCK_NB) != 0)
      throw HostError(ErrorCode::invalidState, "the builder is being removed");
    // A sweep may take a lock that was just made, before its build does, and remove it: the
    // lock held is the one its path names.
    for (int attempt = 0; attempt < detail::kInTreeTries; ++attempt) {
      lock_ = openLock(lockPath_);
      if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) break;
      struct stat held{}, named{};
      if (::fstat(lock_.get(), &held) == 0 && ::stat(lockPath_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
        return;
    }
    throw HostError(ErrorCode::internalError, "cannot lock " + lockPath_.string());
  }
  ~StagedBuild() {
    removeStaging(share_, stage_);
    ::unlink(lockPath_.c_str());
  }
  StagedBuild(const StagedBuild&) = delete;
  StagedBuild& operator=(const StagedBuild&) = delete;

 private:
  const BuilderShare& share_;
  std::string stage_;
  fs::path lockPath_;
  UniqueFd builder_, lock_;
};

// Each build's lock, at the host's records and where an older version kept it beside the
// builder's staging: `visit(stage, ended, lock's path in the share or none)` is called with the
// lock taken where its build has ended, until it gives false.
void eachBuildLock(const BuilderShare& share,
                   const std::function<bool(const std::string&, bool, const std::optional<fs::path>&)>& visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(buildRecordsDirectory(share.root()), ec)) {
    const auto name = entry.path().filename().string();
    const auto stage = std::string(stemOfLock(name));
    if (name == kBuilderLock || stage.empty()) continue;
    UniqueFd lock(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock && !visit(stage, lockFree(lock.get()), std::nullopt)) return;
  }
  auto old = share.openDirectory(kBuilderStaging);
  if (!old) return;
  for (const auto& name : share.list(kBuilderStaging)) {
    const auto stage = std::string(stemOfLock(name));
    if (stage.empty()) continue;
    UniqueFd lock(::openat(old.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!visit(stage, !lock || lockFree(lock.get()), kBuilderStaging / name)) return;
  }
}

bool buildsRunning(const BuilderShare& share) {
  bool running = false;
  eachBuildLock(share, [&](const std::string&, bool ended, const std::optional<fs::path>&) {
    running = !ended;
    return ended;
  });
  return running;
}

}  // namespace

// Removes what builds that have ended left staged: those whose lock is free, and what no lock
// names (left by a version before the locks).
void sweepStagedBuilds(const BuilderShare& share) {
  eachBuildLock(share, [&](const std::string& stage, bool ended, const std::optional<fs::path>& inShare) {
    if (!ended) return true;
    removeStaging(share, stage);
    if (inShare) share.remove(*inShare);
    else ::unlink(buildLockPath(share.root().parent_path(), stage).c_str());
    return true;
  });
  const auto records = buildRecordsDirectory(share.root());
  // A build takes its lock before it stages anything.
  auto locked = [&](const std::string& stage) {
    struct stat st{};
    const auto old = share.openDirectory(kBuilderStaging);
    return ::lstat((records / (stage + kLockSuffix)).c_str(), &st) == 0 ||
           (old && ::fstatat(old.get(), (stage + kLockSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
  };
  for (const auto& dir : {kBuilderStaging, kStagedBases})
    for (const auto& name : share.list(dir))
      if (stemOfLock(name).empty() && !locked(name)) share.remove(dir / name);
}

namespace {

// The network namespace of a build's steps, which the host makes on its default network and binds
// in the builder where its runtime joins it (below the builder's own /run).
json stepNetworkOf(const std::string& stage) {
  return {{"id", std::string(kBuilderContainerId)}, {"name", stage}, {"destination", std::string(kStepNetworkFolder) + stage}};
}

fs::path builderImageArchive() {
  if (const char* path = std::getenv("HOSTSERVICE_BUILDER_IMAGE"); path && *path) return path;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "builder-image.tar";
}

}  // namespace

bool isStageName(std::string_view stage) {
  return !stage.empty() && stage.size() <= 128 && stage.front() != '.' &&
         std::all_of(stage.begin(), stage.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

fs::path buildLockPath(const fs::path& dataDirectory, std::string_view stage) {
  return dataDirectory / kBuildRecords / (std::string(stage) + kLockSuffix);
}

void moveIntoShare(const fs::path& share, const fs::path& source, const std::string& name) {
  // The builder sees the context with the owners it has here, each ID as its own (the builder's
  // share shows its IDs on disk as they are); a mode the change of owner clears comes back.
  auto handOver = [](const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    auto own = [](unsigned id) { return kOwnUserIds.first + (id < kOwnUserIds.count ? id : kOwnUserIds.count - 2); };
    if (::lchown(path.c_str(), own(st.st_uid), own(st.st_gid)) != 0)
      throw HostError(ErrorCode::internalError, "cannot hand " + path.string() + " to the builder: " + std::strerror(errno));
    if (!S_ISLNK(st.st_mode)) ::chmod(path.c_str(), st.st_mode & 07777);
  };
  handOver(source);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    handOver(it->path());
  if (ec) throw HostError(ErrorCode::internalError, "cannot hand " + source.string() + " to the builder: " + ec.message());
  BuilderShare(share).bringIn(source, name);
}

void removeFromShare(const fs::path& share, const std::string& name) { BuilderShare(share).remove(name); }

BuildExport BuildExport::parse(std::string_view specification) {
  BuildExport result;
  std::stringstream in{std::string(specification)};
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos)
      throw HostError(ErrorCode::invalidArgument, "invalid export entry \"" + item + "\": expected key=value");
    auto key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "type") result.type = value;
    else if (key == "dest") result.destination = fs::path(value);
    else result.attributes[key] = value;
  }
  if (result.type != "oci" && result.type != "docker" && result.type != "tar" && result.type != "local")
    throw HostError(ErrorCode::invalidArgument, "unsupported export type \"" + result.type + "\"");
  return result;
}

std::vector<std::string> dockerfileBaseImages(std::string_view dockerfile) {
  std::vector<std::string> images;
  std::set<std::string> stages;
  std::istringstream in{std::string(dockerfile)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || lower(word) != "from") continue;
    std::string image;
    while (words >> word && word.starts_with("--")) {
    }
    image = word;
    bool known = image.empty() || lower(image) == "scratch" || image.find('$') != std::string::npos ||
                 stages.count(lower(image)) > 0;
    if (!known && std::find(images.begin(), images.end(), image) == images.end()) images.push_back(image);
    std::string as, stage;
    if (words >> as >> stage && lower(as) == "as") stages.insert(lower(stage));
  }
  return images;
}

// The longest line the builder may send: a log line or a message.
constexpr std::size_t kBuilderLineBytes = std::size_t{8} << 20;

struct BuilderClient::State {
  explicit State(UniqueFd connection) : fd(std::move(connection)) {}
  UniqueFd fd;
  std::optional<asio::posix::stream_descriptor> stream;
  asio::streambuf buffer{kBuilderLineBytes};
  std::optional<json> info;  // asked once a connection
};

BuilderClient::BuilderClient(UniqueFd connection) : state_(std::make_unique<State>(std::move(connection))) {}

BuilderClient::~BuilderClient() {
  if (state_->stream) {
    boost::system::error_code ec;
    state_->stream->close(ec);  // the descriptor was handed to the stream
  }
}

Task<json> BuilderClient::exchange(json request, const std::function<void(const std::string&)>& log,
                                   const std::function<Task<json>(const json&)>& answer) {
  auto& s = *state_;
  if (!s.stream) {
    s.stream.emplace(co_await asio::this_coro::executor, s.fd.release());
  }
  auto text = request.dump() + "\n";
  co_await asio::async_write(*s.stream, asio::buffer(text), asio::use_awaitable);
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await asio::async_read_until(*s.stream, s.buffer, '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::not_found)
      throw HostError(ErrorCode::internalError,
                      "the builder sent a line longer than " + std::to_string(kBuilderLineBytes) + " bytes");
    if (ec) throw HostError(ErrorCode::interrupted, "connection to the builder closed: " + ec.message());
    std::string line(asio::buffers_begin(s.buffer.data()), asio::buffers_begin(s.buffer.data()) + static_cast<std::ptrdiff_t>(n));
    s.buffer.consume(n);
    auto message = json::parse(line, nullptr, false);
    if (message.is_discarded()) throw HostError(ErrorCode::internalError, "the builder sent an unreadable line");
    if (message.contains("log")) {
      if (log) log(message.value("log", ""));
      continue;
    }
    if (message.contains("ask")) {
      json answered = json::object();
      if (answer) answered = co_await answer(message);
      auto reply = answered.dump() + "\n";
      co_await asio::async_write(*s.stream, asio::buffer(reply), asio::use_awaitable);
      continue;
    }
    if (!message.value("ok", false)) throw HostError(ErrorCode::unknown, message.value("error", "the build failed"));
    co_return message;
  }
}

Task<json> BuilderClient::info() {
  if (state_->info) co_return *state_->info;
  json request{{"op", "info"}};
  std::function<void(const std::string&)> noLog;
  auto reply = co_await exchange(std::move(request), noLog, {});
  state_->info = reply.value("info", json::object());
  co_return *state_->info;
}

Task<void> BuilderClient::build(BuildRequest request, std::function<void(const std::string&)> log) {
  if (request.tags.empty()) throw HostError(ErrorCode::invalidArgument, "a build needs a tag");
  if (request.exports.size() != 1 || request.exports.front().type != "oci" || !request.exports.front().destination)
    throw HostError(ErrorCode::invalidArgument, "a build exports exactly one OCI archive to a file");
  if (!request.contentStore) throw HostError(ErrorCode::invalidArgument, "a build needs a content store");
  if (!isStageName(request.buildId))
    throw HostError(ErrorCode::invalidArgument, "invalid build id \"" + request.buildId + "\"");
  if (request.share.empty()) throw HostError(ErrorCode::invalidArgument, "a build needs the builder's share");
  auto platform = request.platforms.empty() ? Platform::current() : request.platforms.front();
  const auto destination = *request.exports.front().destination;
  const auto& stage = request.buildId;
  // The Dockerfile, the base images and the result go through the share, and leave with the
  // build. The base images go where the builder sees them read-only: their manifests and
  // configurations as copies, their snapshots mounted read-only in the builder where its storage
  // can stand on them, and else copies of their layers' blobs. Never a file of the store itself.
  const BuilderShare share(request.share);
  sweepStagedBuilds(share);
  StagedBuild staged(share, stage);
  {
    // The builder writes the result there as its own root.
    auto folder = share.makeDirectories(stage);
    if (::fchown(folder.get(), kOwnUserIds.first, kOwnUserIds.first) != 0)
      throw HostError(ErrorCode::internalError, "cannot hand the build's folder to the builder: " + std::string(std::strerror(errno)));
  }
  share.writeNew(fs::path(stage) / "Dockerfile", request.dockerfile);
  // The context too is the build's own: a folder of the share moves into the build's, and leaves
  // with it. The builder takes a build's paths from its own folder alone.
  auto plain = [](fs::path path) {
    path = path.lexically_normal();
    return path.has_filename() ? path : path.parent_path();
  };
  auto contextDir = plain(request.contextDir);
  if (contextDir.parent_path() == plain(share.root()) && contextDir.filename() != ".." && contextDir.filename() != stage) {
    share.bringIn(contextDir, fs::path(stage) / kContext);
    contextDir = share.root() / stage / kContext;
  }
  auto builderInfo = co_await info();
  BaseStaging staging;
  staging.share = &share;
  staging.layout = kStagedBases / stage;
  staging.mounts = std::string(kBuilderStorage) + "/bases/" + stage + "/mounts";
  staging.stage = stage;
  staging.attach = builderInfo.value("storage", "") == "overlay";
  staging.host = request.host.get();
  std::vector<PendingAttach> pending;
  staging.pending = &pending;
  auto bases = co_await stageBaseImages(*request.contentStore, dockerfileBaseImages(request.dockerfile), platform,
                                        staging);
  auto known = co_await storedBlobs(*request.contentStore, request.tags.front(), platform);
  json message{{"op", "build"},
               {"tag", request.tags.front()},
               {"platform", platform.description()},
               {"buildArgs", request.buildArgs},
               {"labels", request.labels},
               {"target", request.target},
               {"noCache", request.noCache},
               {"dockerfile", (share.root() / stage / "Dockerfile").string()},
               {"contextDir", contextDir.string()},
               {"destination", (share.root() / stage / kResult).string()},
               {"known", known},
               {"stage", stage},
               {"bases", bases}};
  // The builder asks for the bases' mounts, and for its steps' network, once it knows it runs
  // the build.
  bool stepNetwork = false;
  std::function<Task<json>(const json&)> answer = [&](const json& ask) -> Task<json> {
    json reply = json::object();
    if (ask.value("ask", "") == "network" && request.host) {
      try {
        reply["network"] = co_await request.host->send("containerStepNetworkCreate", stepNetworkOf(stage));
        stepNetwork = true;
      } catch (const HostError& e) {
        reply["error"] = e.message();
      }
    }
    if (ask.value("ask", "") == "known") {
      // Which of the result's blobs the store holds already: the builder leaves them out.
      json held = json::array();
      const auto digests = ask.value("digests", json::array());
      for (std::size_t i = 0; i < digests.size() && i < kAskedBlobs; ++i) {
        if (!digests[i].is_string() || !oci::isValidDigest(digests[i].get<std::string>())) continue;
        try {
          co_await request.contentStore->contentPath(digests[i].get<std::string>());
          held.push_back(digests[i]);
        } catch (const HostError& e) {
          if (e.code() != ErrorCode::notFound) throw;
        }
      }
      reply["known"] = std::move(held);
    }
    if (ask.value("ask", "") != "attach") co_return reply;
    reply["bases"] = co_await attachBases(*request.contentStore, platform, staging, bases);
    co_return reply;
  };
  std::exception_ptr failure;
  try {
    co_await exchange(std::move(message), log, answer);
  } catch (...) {
    failure = std::current_exception();
  }
  // What the host cannot let go now it lets go at its next step network.
  if (stepNetwork) {
    try {
      co_await request.host->send("containerStepNetworkDelete", stepNetworkOf(stage));
    } catch (const HostError&) {
    }
  }
  if (failure) std::rethrow_exception(failure);
  share.take(fs::path(stage) / kResult, destination);
}

Task<void> startBuilder(ClientFactory& clients, SystemConfiguration configuration) {
  auto images = clients.images();
  auto reference = oci::Reference::normalizeText(configuration.build.image);
  std::optional<ImageRecord> image;
  try {
    image = co_await images->get(reference);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  // The archive beside the program is the builder of this version: it replaces the stored
  // image of its name, which an older version may have loaded.
  auto archive = builderImageArchive();
  if (image && reference == SystemConfiguration().build.image && fs::exists(archive)) image.reset();
  if (!image) {
    if (!fs::exists(archive))
      throw HostError(ErrorCode::notFound, "builder image " + reference + " is not in the store and " + archive.string() +
                                               " does not exist (made by scripts/builder-image)");
    co_await images->load(archive);
    image = co_await images->get(reference);
  }
  auto health = co_await clients.health()->ping();
  auto builderDir = health.appRoot / "builder";
  auto storageDir = builderDir / "storage";
  const BuilderShare folders(builderDir);

  auto containers = clients.containers();
  std::string id(kBuilderContainerId);
  try {
    co_await containers->remove(id, true);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  // What builds of the builder that ran before left staged (a build or a daemon killed in it).
  // With no builder left to change them, the folders it gets are made or found to be folders,
  // not links.
  sweepStagedBuilds(folders);
  // The builder's storage is its root's on disk as the host sees it (a host ID of its own, no
  // one's on the host), where none of the host's users reaches: a storage whose files an older
  // version kept under the host's IDs is a cache the builder can no longer read, and goes.
  const auto storageFolder = kBuilderStaging.parent_path();
  {
    struct stat st{};
    auto held = folders.openDirectory(storageFolder);
    if (held && ::fstat(held.get(), &st) == 0 && st.st_uid != kOwnUserIds.first) folders.remove(storageFolder);
  }
  for (const auto& folder : {storageFolder, storageFolder / "tmp"}) {
    auto made = folders.makeDirectories(folder);
    if (::fchown(made.get(), kOwnUserIds.first, kOwnUserIds.first) != 0 || ::fchmod(made.get(), 0700) != 0)
      throw HostError(ErrorCode::internalError, "cannot hand " + folder.string() + " to the builder: " + std::strerror(errno));
  }
  folders.makeDirectories(kStagedBases);
  ContainerConfiguration c;
  c.id = id;
  c.image = image->description();
  c.initProcess.executable = "/usr/bin/builderd";
  c.initProcess.arguments = {"--port", std::to_string(kBuilderPort), "--share", builderDir.string()};
  // Its big temporary files (a layer being committed) go to the host's disk beside its storage,
  // not into its own root.
  c.initProcess.environment = {"PATH=/usr/bin:/bin", "HOME=/root", "TMPDIR=" + std::string(kBuilderStorage) + "/tmp"};
  // crun makes each step's namespaces and mounts; a step gets the default capabilities, which
  // the builder has as well.
  c.capAdd = {"SYS_ADMIN"};
  // Capabilities of a user namespace of its own, none over the host.
  c.userNamespace = true;
  // Its programs are read-only to all it runs; it writes to its storage, the share and the
  // tmpfs mounts below.
  c.readOnly = true;
  c.labels[std::string(kPluginLabelKey)] = "builder";  // a service container, not a user's
  // What it writes in the share and its storage is its own IDs' on disk (no idmap): nothing it
  // makes is the host's root's. The staged bases, read-only, show the host's owners.
  Filesystem share;
  share.type = "virtiofs";
  share.source = builderDir.string();
  share.destination = builderDir.string();
  share.options = {"noidmap"};
  Filesystem storage = share;
  storage.source = storageDir.string();
  storage.destination = kBuilderStorage;
  Filesystem bases = share;
  bases.source = (builderDir / kStagedBases).string();
  bases.destination = bases.source;
  bases.options = {"ro"};
  c.mounts = {share, storage, bases};
  for (const auto& [path, mode] : {std::pair{"/run", "755"}, std::pair{"/tmp", "1777"}, std::pair{"/var/tmp", "1777"}}) {
    Filesystem scratch;
    scratch.type = "tmpfs";
    scratch.source = "tmpfs";
    scratch.destination = path;
    scratch.options = {std::string("mode=") + mode};
    c.mounts.push_back(std::move(scratch));
  }
  Platform platform = c.platform;
  auto kernel = co_await clients.kernel()->defaultKernel(platform);
  ContainerCreateOptions options(false);
  co_await containers->create(c, options, kernel);
  auto process = co_await containers->bootstrap(id, Stdio());
  co_await process->start();
}

Task<void> removeBuilder(ClientFactory& clients, SystemConfiguration configuration) {
  auto health = co_await clients.health()->ping();
  const BuilderShare share(health.appRoot / "builder");
  // A build under way keeps its builder, and one that starts while it goes is refused.
  const auto records = buildRecordsDirectory(share.root());
  fs::create_directories(records);
  auto builder = openLock(records / kBuilderLock);
  if (!lockFree(builder.get())) co_return;
  sweepStagedBuilds(share);
  if (buildsRunning(share)) co_return;
  auto containers = clients.containers();
  try {
    co_await containers->remove(std::string(kBuilderContainerId), true);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  auto reference = oci::Reference::normalizeText(configuration.build.image);
  if (reference != SystemConfiguration().build.image || !fs::exists(builderImageArchive())) co_return;
  auto images = clients.images();
  try {
    co_await images->remove(reference, true);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
}

}  // namespace hostservice
