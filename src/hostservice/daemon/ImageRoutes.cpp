// The image store's routes of the daemon.

#include "ImageStore.hpp"

#include "Daemon.hpp"

#include <ImageOps.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/oci/Digest.hpp>

#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <sys/stat.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The references of the images the service keeps for itself (its builder's and the init image),
// as the configuration names them: the server's image lists leave out a reference equal to one
// of these, never a digest reference.
std::set<std::string> systemImageReferences(const fs::path& dataDirectory) {
  // Starts from the built-in defaults, so a configuration that cannot be loaded costs a warning
  // and the two default image names are used instead of failing the request.
  SystemConfiguration config;
  try {
    config = loadSystemConfiguration(dataDirectory);
  } catch (const HostError& e) {
    spdlog::warn("system images named by the defaults: {}", e.what());
  }
  std::set<std::string> references;
  for (const auto& reference : {config.build.image, config.init.image})
    if (reference.find("@sha256:") == std::string::npos) references.insert(reference);
  return references;
}

}  // namespace

// Turns a caller's path into a resolved one below "content" or "snapshots", and throws for
// everything else. Whether the file exists is not checked here: weakly_canonical accepts missing
// trailing parts.
fs::path ImageStore::storeFile(const std::string& path) const {
  std::error_code ec;
  // Symbolic links and ".." are resolved before the comparison, which itself looks only at path
  // text; without this, "content/../x" would pass as inside.
  const auto file = fs::weakly_canonical(path, ec);
  auto within = [&](const fs::path& folder) {
    std::error_code ignored;
    // The folder is resolved as well, so that a data directory reached through a link still
    // matches. Below "content", a file "content/a" gives "a" and passes; "other/a" gives
    // "../other/a" and the folder itself gives ".", and both are refused.
    const auto relative = file.lexically_relative(fs::weakly_canonical(folder, ignored));
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
  };
  // A relative path is refused because it would be resolved against the daemon's own working
  // directory, not the caller's.
  if (ec || !fs::path(path).is_absolute() || !(within(root_ / "content") || within(root_ / "snapshots")))
    throw HostError(ErrorCode::invalidArgument, "path " + path + " is outside the image store");
  return file;
}

Task<Reply> ImageStore::imageList(Request&) {
  Reply r;
  r.body["images"] = list();
  co_return r;
}

Task<Reply> ImageStore::imageGet(Request& req) {
  Reply r;
  r.body["image"] = get(requireString(req.body, "reference"));
  co_return r;
}

// The load copies and hashes blobs, so it is offloaded while this coroutine waits; the progress
// relay is made from the request beforehand and moves into the job.
Task<Reply> ImageStore::imageLoad(Request& req) {
  auto& d = *daemon_;
  fs::path path = requireString(req.body, "path");
  auto job = [this, path, progress = d.progressRelay(req)] { return load(path, progress); };
  auto images = co_await d.offload(job);
  Reply r;
  r.body["images"] = images;
  co_return r;
}

// Every blob stays until the far end of the handed descriptor (a pipe the caller keeps open)
// closes: a build keeps what its result leaves out, which the store holds, until it is loaded.
Task<Reply> ImageStore::imageKeepContent(Request& req) {
  auto& d = *daemon_;
  if (req.fds.empty()) throw HostError(ErrorCode::invalidArgument, "missing descriptor");
  // release() gives up the request's ownership of the descriptor, which the stream then closes.
  // The watcher shares the stream, keeping it open after this handler has replied.
  auto peer = std::make_shared<boost::asio::posix::stream_descriptor>(d.io(), req.fds.front().release());
  std::uint64_t number = 0;
  {
    // The hold is in place before the reply goes out, so a caller that has its answer can rely on
    // content staying.
    auto keeping = keepNewContent();
    std::lock_guard lock(peersMutex_);
    // A number per hold is the map key, starting at 1, so several holds can exist at once and each
    // watcher ends just its own.
    number = ++peerHoldsMade_;
    peerHolds_.emplace(number, std::move(keeping));
  }
  // The watcher outlives this request and may outlive the store, hence the weak pointer: `this`
  // may be used only after it has been checked.
  auto watch = [this, &d, peer, number, alive = std::weak_ptr<void>(alive_)]() -> Task<void> {
    char bytes[256];
    boost::system::error_code ec;
    while (!ec) co_await peer->async_read_some(boost::asio::buffer(bytes), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (alive.expired()) co_return;
    std::shared_ptr<void> ended;
    {
      // The hold is only moved out under the lock. The block closes before the co_await below,
      // since a mutex must not stay locked across a suspension that may resume elsewhere.
      std::lock_guard lock(peersMutex_);
      auto it = peerHolds_.find(number);
      ended = std::move(it->second);
      peerHolds_.erase(it);
    }
    auto release = [&ended] { ended.reset(); };  // the clean-up it owes runs off the event loop
    co_await d.offload(release);
  };
  boost::asio::co_spawn(d.io(), std::move(watch), boost::asio::detached);
  co_return Reply{};
}

Task<Reply> ImageStore::imageFetch(Request& req) {
  auto& d = *daemon_;
  auto reference = requireString(req.body, "reference");
  auto platform = require<Platform>(req.body, "platform");
  // With a scheme, what the store lacks is pulled from the registry.
  std::function<ImageRecord()> pull;
  if (req.body.contains("scheme") && !req.body["scheme"].is_null()) {
    PullOptions options;
    options.scheme = require<RegistrySchemeKind>(req.body, "scheme");
    options.maxConcurrentDownloads = req.body.value("maxConcurrentDownloads", kMaxConcurrentTransfers);
    pull = [&d, reference, platform, options] { return d.transfers().pull(reference, platform, options); };
  }
  // Capturing by reference works because these locals live in the coroutine's frame, which stays
  // until the offloaded job is done.
  auto job = [this, &reference, &platform, &pull] { return fetch(reference, platform, pull); };
  Reply r;
  r.body["image"] = co_await d.offload(job);
  co_return r;
}

Task<Reply> ImageStore::imageUnpack(Request& req) {
  auto& d = *daemon_;
  auto image = require<ImageRecord>(req.body, "image");
  auto platform = require<Platform>(req.body, "platform");
  // Files with layers' uncompressed content: descriptors handed with the request (by their
  // place among them), read through this process's own names for them, or files of the store.
  auto fds = std::move(req.fds);
  auto named = req.body.value("uncompressedLayers", json::object());
  if (!named.is_object()) named = json::object();
  auto job = [this, image, platform, &named, &fds, progress = d.progressRelay(req)] {
    UncompressedLayers uncompressed;
    for (const auto& [diffId, from] : named.items()) {
      // Keys that are no valid digest are skipped, whereas a bad value under a valid key fails the
      // request.
      if (!oci::isValidDigest(diffId)) continue;
      if (from.is_string()) {
        uncompressed[diffId] = storeFile(from.get<std::string>());
        continue;
      }
      struct stat st{};
      // A value that is no unsigned number becomes the first index past the end. With two
      // descriptors, 0 and 1 are usable, while -1 turns into 2 and is refused by the next check.
      const auto at = from.is_number_unsigned() ? from.get<std::size_t>() : fds.size();
      // The bound is tested before the descriptor is touched, and pipes or directories are
      // refused.
      if (at >= fds.size() || ::fstat(fds[at].get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw HostError(ErrorCode::invalidArgument, "uncompressed layer " + diffId + " is no file handed with the request");
      // On Linux, opening this name opens the regular file anew with its own offset, so the
      // caller's read position does not matter.
      uncompressed[diffId] = "/proc/self/fd/" + std::to_string(fds[at].get());
    }
    return unpack(image, platform, progress, uncompressed);
  };
  auto info = co_await d.offload(job);
  Reply r;
  r.body["snapshot"] = info;
  co_return r;
}

Task<Reply> ImageStore::imageIndex(Request& req) {
  Reply r;
  r.body["index"] = index(require<ImageRecord>(req.body, "image"));
  co_return r;
}

Task<Reply> ImageStore::imageManifest(Request& req) {
  Reply r;
  r.body["manifest"] = manifest(require<ImageRecord>(req.body, "image"), require<Platform>(req.body, "platform"));
  co_return r;
}

Task<Reply> ImageStore::imageConfig(Request& req) {
  Reply r;
  r.body["config"] = config(require<ImageRecord>(req.body, "image"), require<Platform>(req.body, "platform"));
  co_return r;
}

Task<Reply> ImageStore::imageContent(Request& req) {
  Reply r;
  r.body["path"] = blobPath(requireString(req.body, "digest")).string();
  co_return r;
}

Task<Reply> ImageStore::imageTag(Request& req) {
  auto& d = *daemon_;
  // The captures are evaluated here, so a missing field is reported before any work is offloaded.
  auto job = [this, existing = requireString(req.body, "reference"), wanted = requireString(req.body, "newReference")] {
    return tag(existing, wanted);
  };
  Reply r;
  r.body["image"] = co_await d.offload(job);
  co_return r;
}

Task<Reply> ImageStore::imageDelete(Request& req) {
  auto& d = *daemon_;
    // Without "garbageCollect" in the request, collect is false.
    auto job = [this, reference = requireString(req.body, "reference"), collect = req.body.value("garbageCollect", false)] {
    remove(reference, collect);
  };
  co_await d.offload(job);
  co_return Reply{};
}

Task<Reply> ImageStore::imageCleanup(Request&) {
  auto& d = *daemon_;
  auto job = [this] { return cleanupOrphanedBlobs(); };
  auto [deleted, freed] = co_await d.offload(job);
  Reply r;
  r.body["deleted"] = deleted;
  r.body["freed"] = freed;
  co_return r;
}

Task<Reply> ImageStore::imageDiskUsage(Request& req) {
  auto& d = *daemon_;
  auto refs = req.body.value("activeReferences", std::set<std::string>{});
  // The configuration is read inside the job, again for each request, so an edited image name
  // counts from the next call on.
  auto job = [this, refs] { return diskUsage(refs, systemImageReferences(root_)); };
  auto usage = co_await d.offload(job);
  Reply r;
  r.body = usage;
  co_return r;
}

void ImageStore::addRoutes(Daemon& d) {
  // Handlers dereference this pointer unchecked, so it is set before the routes are registered,
  // and the daemon must stay alive while they can run.
  daemon_ = &d;
  d.addRoutes(*this, {
      {"imageList", &ImageStore::imageList},
      {"imageGet", &ImageStore::imageGet},
      {"imageLoad", &ImageStore::imageLoad},
      {"imageKeepContent", &ImageStore::imageKeepContent},
      {"imageFetch", &ImageStore::imageFetch},
      {"imageUnpack", &ImageStore::imageUnpack},
      {"imageIndex", &ImageStore::imageIndex},
      {"imageManifest", &ImageStore::imageManifest},
      {"imageConfig", &ImageStore::imageConfig},
      {"imageContent", &ImageStore::imageContent},
      {"imageTag", &ImageStore::imageTag},
      {"imageDelete", &ImageStore::imageDelete},
      {"imageCleanup", &ImageStore::imageCleanup},
      {"imageDiskUsage", &ImageStore::imageDiskUsage},
  });
}

}  // namespace hostservice::daemon
