// The builder's client side: the build client over a dialled connection, the preparation of
// base images from the local store, and the start of the builder container.

#include <hostservice/Builder.hpp>
#include <hostservice/Error.hpp>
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
#include <fstream>
#include <istream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace hostservice {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw HostError(ErrorCode::internalError, "cannot write " + path.string());
}

// A blob of the content store in the layout: a hard link where the file system allows it.
void linkBlob(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) return;
  fs::create_hard_link(source, target, ec);
  if (ec) fs::copy_file(source, target, ec);
  if (ec) throw HostError(ErrorCode::internalError, "cannot stage blob " + source.string() + ": " + ec.message());
}

// The snapshot that the image store keeps of the manifest `digest`, whose blob is `manifestBlob`,
// once it is finished: snapshots/<manifest hex>/snapshot beside the content store, named by the
// record written last.
std::optional<fs::path> finishedSnapshot(const fs::path& manifestBlob, const std::string& digest) {
  const auto content = manifestBlob.parent_path().parent_path().parent_path();  // content/blobs/sha256/<hex>
  if (content.filename() != "content") return std::nullopt;
  const auto root = content.parent_path();
  const auto dir = root / "snapshots" / oci::digestHex(digest);
  std::ifstream in(dir / "snapshot-info");
  auto record = json::parse(in, nullptr, false);
  if (!record.is_object() || !record.contains("source") || !record["source"].is_string()) return std::nullopt;
  fs::path source = record["source"].get<std::string>();
  if ((source.is_absolute() ? source : root / source).lexically_normal() != dir / "snapshot") return std::nullopt;
  return dir / "snapshot";
}

bool samePlatform(const json& entry, const Platform& platform) {
  if (!entry.contains("platform")) return true;  // a single manifest names none
  const auto& p = entry["platform"];
  return p.value("os", "") == platform.os &&
         oci::normalizeArchitecture(p.value("architecture", "")) == platform.normalizedArchitecture();
}

// An OCI layout in `dir` holding the base images for `platform`; gives the builder's list of
// {layout, ref (the entry's name in the layout), name (the normalised reference), written (the
// name as the Dockerfile gives it), id (the configuration's digest, less "sha256:"), layers (the
// image's layer descriptors by uncompressed digest), snapshots (by uncompressed digest, a link to
// a snapshot of the image store that holds that layer alone)}.
Task<json> stageBaseImages(ImageClient& images, const std::vector<std::string>& names, const Platform& platform,
                           const fs::path& dir) {
  json bases = json::array();
  json manifests = json::array();
  fs::create_directories(dir / "blobs" / "sha256");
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
    auto configDigest = manifest["config"].value("digest", "");
    std::vector<std::string> digests{descriptor->value("digest", ""), configDigest};
    json layers = json::object();
    auto diffIds = config.contains("rootfs") ? config["rootfs"].value("diff_ids", json::array()) : json::array();
    auto manifestLayers = manifest.value("layers", json::array());
    for (std::size_t i = 0; i < manifestLayers.size(); ++i) {
      digests.push_back(manifestLayers[i].value("digest", ""));
      if (i < diffIds.size() && diffIds[i].is_string()) layers[diffIds[i].get<std::string>()] = manifestLayers[i];
    }
    std::optional<fs::path> manifestBlob;
    for (const auto& digest : digests) {
      auto path = co_await images.contentPath(digest);
      if (!manifestBlob) manifestBlob = path;
      linkBlob(path, dir / "blobs" / "sha256" / oci::digestHex(digest));
    }
    // The whole snapshot of a one-layer image holds that layer alone: the builder may read it in
    // place of inflating the blob. A hard link or nothing, never a copy; with none (no snapshot
    // finished yet, or another file system), and where the builder finds that the snapshot cannot
    // stand for the blob (it stands on another image's, or cannot be read), the blob is unpacked.
    json snapshots = json::object();
    if (manifestLayers.size() == 1 && diffIds.size() == 1 && diffIds[0].is_string()) {
      if (auto snapshot = finishedSnapshot(*manifestBlob, digests.front())) {
        auto link = dir / "snapshots" / oci::digestHex(digests.front());
        std::error_code ec;
        fs::create_directories(link.parent_path(), ec);
        if (!fs::exists(link, ec)) fs::create_hard_link(*snapshot, link, ec);
        if (!ec) snapshots[diffIds[0].get<std::string>()] = link.string();
      }
    }
    auto ref = "base" + std::to_string(bases.size());
    json entry{{"mediaType", descriptor->value("mediaType", "application/vnd.oci.image.manifest.v1+json")},
               {"digest", descriptor->value("digest", "")},
               {"size", descriptor->value("size", 0)},
               {"annotations", {{"org.opencontainers.image.ref.name", ref}}}};
    manifests.push_back(std::move(entry));
    bases.push_back({{"layout", dir.string()},
                     {"ref", ref},
                     {"name", name},
                     {"written", written},
                     {"id", oci::digestHex(configDigest)},
                     {"layers", std::move(layers)},
                     {"snapshots", std::move(snapshots)}});
  }
  writeFile(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  writeFile(dir / "index.json", json{{"schemaVersion", 2}, {"manifests", manifests}}.dump());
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
fs::path stagedBasesDirectory(const fs::path& builderDir) { return builderDir / "bases"; }

fs::path builderImageArchive() {
  if (const char* path = std::getenv("HOSTSERVICE_BUILDER_IMAGE"); path && *path) return path;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "builder-image.tar";
}

}  // namespace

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

struct BuilderClient::State {
  explicit State(UniqueFd connection) : fd(std::move(connection)) {}
  UniqueFd fd;
  std::optional<asio::posix::stream_descriptor> stream;
  asio::streambuf buffer;
};

BuilderClient::BuilderClient(UniqueFd connection) : state_(std::make_unique<State>(std::move(connection))) {}

BuilderClient::~BuilderClient() {
  if (state_->stream) {
    boost::system::error_code ec;
    state_->stream->close(ec);  // the descriptor was handed to the stream
  }
}

Task<json> BuilderClient::exchange(json request, const std::function<void(const std::string&)>& log) {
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
    if (ec) throw HostError(ErrorCode::interrupted, "connection to the builder closed: " + ec.message());
    std::string line(asio::buffers_begin(s.buffer.data()), asio::buffers_begin(s.buffer.data()) + static_cast<std::ptrdiff_t>(n));
    s.buffer.consume(n);
    auto message = json::parse(line, nullptr, false);
    if (message.is_discarded()) throw HostError(ErrorCode::internalError, "the builder sent an unreadable line");
    if (message.contains("log")) {
      if (log) log(message.value("log", ""));
      continue;
    }
    if (!message.value("ok", false)) throw HostError(ErrorCode::unknown, message.value("error", "the build failed"));
    co_return message;
  }
}

Task<json> BuilderClient::info() {
  json request{{"op", "info"}};
  std::function<void(const std::string&)> noLog;
  auto reply = co_await exchange(std::move(request), noLog);
  co_return reply.value("info", json::object());
}

Task<void> BuilderClient::build(BuildRequest request, std::function<void(const std::string&)> log) {
  if (request.tags.empty()) throw HostError(ErrorCode::invalidArgument, "a build needs a tag");
  if (request.exports.size() != 1 || request.exports.front().type != "oci" || !request.exports.front().destination)
    throw HostError(ErrorCode::invalidArgument, "a build exports exactly one OCI archive to a file");
  if (!request.contentStore) throw HostError(ErrorCode::invalidArgument, "a build needs a content store");
  auto platform = request.platforms.empty() ? Platform::current() : request.platforms.front();
  auto destination = *request.exports.front().destination;
  auto work = destination.parent_path();
  fs::create_directories(work);
  auto dockerfile = work / "Dockerfile";
  writeFile(dockerfile, request.dockerfile);
  // The base images' blobs are the content store's own files: they go where the builder sees
  // them read-only, and leave with the build.
  auto staged = stagedBasesDirectory(work.parent_path()) / work.filename();
  struct Unstage {
    fs::path path;
    ~Unstage() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } unstage{staged};
  auto bases = co_await stageBaseImages(*request.contentStore, dockerfileBaseImages(request.dockerfile), platform,
                                        staged);
  auto known = co_await storedBlobs(*request.contentStore, request.tags.front(), platform);
  json message{{"op", "build"},
               {"tag", request.tags.front()},
               {"platform", platform.description()},
               {"buildArgs", request.buildArgs},
               {"labels", request.labels},
               {"target", request.target},
               {"noCache", request.noCache},
               {"dockerfile", dockerfile.string()},
               {"contextDir", request.contextDir.string()},
               {"destination", destination.string()},
               {"known", known},
               {"bases", bases}};
  co_await exchange(std::move(message), log);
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
  fs::create_directories(storageDir);

  auto containers = clients.containers();
  std::string id(kBuilderContainerId);
  try {
    co_await containers->remove(id, true);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  ContainerConfiguration c;
  c.id = id;
  c.image = image->description();
  c.initProcess.executable = "/usr/bin/builderd";
  c.initProcess.arguments = {"--port", std::to_string(kBuilderPort)};
  // Its big temporary files (a layer being committed) go to the host's disk beside its storage,
  // not into its own root.
  fs::create_directories(storageDir / "tmp");
  c.initProcess.environment = {"PATH=/usr/bin:/bin", "HOME=/root", "TMPDIR=/var/lib/containers/storage/tmp"};
  // crun makes each step's namespaces and mounts; a step gets the default capabilities, which
  // the builder has as well.
  c.capAdd = {"SYS_ADMIN"};
  // Its programs are read-only to all it runs; it writes to its storage, the share and the
  // tmpfs mounts below.
  c.readOnly = true;
  c.labels[std::string(kPluginLabelKey)] = "builder";  // a service container, not a user's
  Filesystem share;
  share.type = "virtiofs";
  share.source = builderDir.string();
  share.destination = builderDir.string();
  Filesystem storage = share;
  storage.source = storageDir.string();
  storage.destination = "/var/lib/containers/storage";
  Filesystem bases = share;
  bases.source = stagedBasesDirectory(builderDir).string();
  bases.destination = bases.source;
  bases.options = {"ro"};
  fs::create_directories(bases.source);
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

}  // namespace hostservice
