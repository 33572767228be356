// Save, load and import: image archives through OCI image layouts in working directories.

#include "Clients/ClientImageService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Utilities/ArchiveUtility.hpp"
#include "Utilities/OCILayoutPruner.hpp"

#include <hostservice/oci/Digest.hpp>

#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace keelbridge {

using namespace image_service;
using hostservice::Platform;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kIndexMediaType = "application/vnd.oci.image.index.v1+json";
constexpr const char* kConfigMediaType = "application/vnd.oci.image.config.v1+json";
constexpr const char* kRefNameAnnotation = "org.opencontainers.image.ref.name";

constexpr const char* kMissingBlobsExplanation =
    "Export failed: the host's content store is missing blob data for this image. This is a "
    "limitation of the host's image framework: the image metadata exists, but the underlying "
    "content blobs are not available.";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// A link when both sides share a file system, a copy otherwise; the bytes are the same.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

fs::path blobPath(const fs::path& layout, std::string_view digest) {
  return layout / "blobs" / "sha256" / hostservice::oci::digestHex(digest);
}

// One manifest's configuration and layers into the Docker save layout.
json dockerEntry(const fs::path& layout, const json& descriptor, const fs::path& dockerDir, const std::string& tag) {
  auto manifest = json::parse(readFile(blobPath(layout, descriptor.value("digest", ""))));
  auto configDigest = manifest.at("config").value("digest", "");
  auto configName = hostservice::oci::digestHex(configDigest) + ".json";
  if (!fs::exists(dockerDir / configName)) linkOrCopy(blobPath(layout, configDigest), dockerDir / configName);
  json layers = json::array();
  for (const auto& layer : manifest.value("layers", json::array())) {
    auto digest = layer.value("digest", "");
    auto hex = hostservice::oci::digestHex(digest);
    if (!fs::exists(dockerDir / hex)) {
      fs::create_directories(dockerDir / hex);
      linkOrCopy(blobPath(layout, digest), dockerDir / hex / "layer.tar");
    }
    layers.push_back(hex + "/layer.tar");
  }
  return json{{"Config", configName}, {"RepoTags", json::array({tag})}, {"Layers", layers}};
}

// The Docker save layout of an OCI layout; the i-th descriptor is tagged with the i-th reference.
json convertOCIToDockerTar(const fs::path& layout, const fs::path& dockerDir, const std::vector<std::string>& refs,
                           spdlog::logger& logger) {
  auto index = json::parse(readFile(layout / "index.json"));
  json entries = json::array();
  std::size_t position = 0;
  for (const auto& descriptor : manifestsOf(index)) {
    auto digest = descriptor.value("digest", "");
    auto blob = readFile(blobPath(layout, digest));
    auto tag = position < refs.size() ? refs[position] : std::string("unknown:latest");
    ++position;
    auto mediaType = descriptor.value("mediaType", "");
    if (mediaType == kIndexMediaType) {
      logger.debug("Found nested OCI index, processing manifests inside");
      for (const auto& inner : manifestsOf(json::parse(blob)))
        if (inner.value("mediaType", "") == kManifestMediaType) entries.push_back(dockerEntry(layout, inner, dockerDir, tag));
    } else if (mediaType == kManifestMediaType) {
      entries.push_back(dockerEntry(layout, descriptor, dockerDir, tag));
    } else {
      logger.warn("Skipping descriptor with unknown mediaType: {}", mediaType);
    }
  }
  return entries;
}

// A file named by an archive's manifest, when it is a regular file inside `root`.
std::optional<fs::path> archiveFile(const fs::path& root, const std::string& name) {
  fs::path relative(name);
  if (name.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  auto path = root / relative;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return path;
}

// Stores a file as a blob of the layout under its real digest; gives (digest, size).
std::pair<std::string, std::int64_t> storeBlob(const fs::path& file, const fs::path& blobs) {
  auto digest = hostservice::oci::sha256DigestOfFile(file);
  auto target = blobs / hostservice::oci::digestHex(digest);
  if (!fs::exists(target)) linkOrCopy(file, target);
  return {digest, static_cast<std::int64_t>(fs::file_size(file))};
}

void writeLayoutMarker(const fs::path& layout) { writeFile(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"); }

// An extracted Docker save archive as an OCI layout; gives the references it names.
std::vector<std::string> convertDockerTarToOCI(const fs::path& dockerDir, const fs::path& layout, spdlog::logger& logger) {
  if (!fs::exists(dockerDir / "manifest.json")) throw std::runtime_error("invalidTarball: manifest.json not found");
  auto manifestList = json::parse(readFile(dockerDir / "manifest.json"));
  if (!manifestList.is_array()) throw std::runtime_error("invalidTarball: manifest.json is not a list");
  auto blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  writeLayoutMarker(layout);
  json descriptors = json::array();
  std::vector<std::string> references;
  for (const auto& entry : manifestList) {
    if (!entry.is_object() || !entry.contains("Config") || !entry.contains("Layers")) continue;
    std::vector<std::string> tags;
    if (entry.contains("RepoTags") && entry["RepoTags"].is_array())
      for (const auto& t : entry["RepoTags"])
        if (t.is_string()) tags.push_back(t.get<std::string>());
    auto configName = entry["Config"].is_string() ? entry["Config"].get<std::string>() : std::string();
    auto configFile = archiveFile(dockerDir, configName);
    if (!configFile) {
      std::string joined;
      for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
      logger.warn("Skipping {}: config {} missing from archive", joined, configName);
      continue;
    }
    auto [configDigest, configSize] = storeBlob(*configFile, blobs);
    json layers = json::array();
    for (const auto& layer : entry["Layers"]) {
      auto layerFile = layer.is_string() ? archiveFile(dockerDir, layer.get<std::string>()) : std::nullopt;
      if (!layerFile) continue;
      auto [digest, size] = storeBlob(*layerFile, blobs);
      layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"}, {"digest", digest}, {"size", size}});
    }
    json manifest = {{"schemaVersion", 2},
                     {"config", {{"mediaType", kConfigMediaType}, {"digest", configDigest}, {"size", configSize}}},
                     {"layers", layers}};
    auto bytes = manifest.dump();
    auto digest = hostservice::oci::sha256Digest(bytes);
    writeFile(blobs / hostservice::oci::digestHex(digest), bytes);
    json descriptor = {{"mediaType", kManifestMediaType}, {"digest", digest}, {"size", bytes.size()}};
    if (!tags.empty()) descriptor["annotations"] = {{kRefNameAnnotation, tags.front()}};
    descriptors.push_back(descriptor);
    references.insert(references.end(), tags.begin(), tags.end());
  }
  json index = {{"schemaVersion", 2}, {"mediaType", kIndexMediaType}, {"manifests", descriptors}};
  writeFile(layout / "index.json", index.dump(2));
  logger.debug("Created OCI layout at {}", layout.string());
  return references;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != text.end();
}

}  // namespace

boost::asio::awaitable<fs::path> ClientImageService::save(std::vector<std::string> references,
                                                          std::optional<Platform> platform, fs::path appSupport,
                                                          Logger logger) {
  auto images = clients_->images();
  std::vector<std::string> resolved;
  for (const auto& reference : references) {
    auto image = co_await existingImage(*images, reference, *logger);
    logger->debug("Image exists: {}", image.reference);
    resolved.push_back(image.reference);
  }
  if (!platform) platform = co_await resolvedSavePlatform(resolved, *logger);
  co_return co_await exportTarball(std::move(resolved), std::move(platform), std::move(appSupport), std::move(logger));
}

boost::asio::awaitable<fs::path> ClientImageService::exportTarball(std::vector<std::string> resolvedReferences,
                                                                   std::optional<Platform> platform, fs::path,
                                                                   Logger logger) {
  auto makeDirectory = [] { return makeWorkingDirectory(true); };
  auto working = co_await offload(std::move(makeDirectory));
  // The archive's directory goes to the caller; on failure nothing is left behind.
  auto keep = std::make_shared<WorkingDirectory>(working);
  auto layout = working / "oci-layout";
  auto dockerDir = working / "docker-format";
  auto makeLayout = [layout] { return fs::create_directories(layout); };
  co_await offload(std::move(makeLayout));

  std::exception_ptr failure;
  try {
    auto transfers = clients_->transfers();
    co_await transfers->save(resolvedReferences, platform, layout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto text = exceptionText(failure);
    logger->error("Failed to export images: {}", text);
    if (text.find("notFound") != std::string::npos && containsIgnoringCase(text, "content with digest")) {
      logger->error("{}", kMissingBlobsExplanation);
      throw ClientImageError(ClientImageError::Kind::notFound, kMissingBlobsExplanation);
    }
    std::rethrow_exception(failure);
  }

  auto convert = [layout, dockerDir, working, resolvedReferences, logger]() {
    fs::create_directories(dockerDir);
    auto entries = convertOCIToDockerTar(layout, dockerDir, resolvedReferences, *logger);
    writeFile(dockerDir / "manifest.json", entries.dump(2));
    auto tar = working / "images.tar";
    ArchiveUtility::create(tar, dockerDir);
    return tar;
  };
  auto archive = co_await offload(std::move(convert));
  logger->info("Successfully exported {} image(s) to tarball in Docker format", resolvedReferences.size());
  keep->release();
  co_return archive;
}

boost::asio::awaitable<std::vector<std::string>> ClientImageService::load(fs::path tarballPath, Platform,
                                                                          fs::path, Logger logger) {
  auto images = clients_->images();
  auto makeDirectory = [] { return makeWorkingDirectory(); };
  auto working = std::make_shared<WorkingDirectory>(co_await offload(std::move(makeDirectory)));
  auto extracted = working->path() / "extracted";
  // The lambda holds the path only: the owner above removes the directory when load ends.
  auto unpack = [workingPath = working->path(), extracted, tarballPath, logger]() {
    ArchiveUtility::extract(tarballPath, extracted);
    if (fs::exists(extracted / "oci-layout") && fs::exists(extracted / "index.json")) {
      OCILayoutPruner::pruneManifestsWithMissingBlobs(extracted, *logger);
      return extracted;
    }
    auto converted = workingPath / "oci-layout";
    fs::create_directories(converted);
    convertDockerTarToOCI(extracted, converted, *logger);
    return converted;
  };
  auto layout = co_await offload(std::move(unpack));
  auto readIndex = [layout] { return json::parse(readFile(layout / "index.json")); };
  auto index = co_await offload(std::move(readIndex));
  auto descriptors = manifestsOf(index);
  if (descriptors.empty()) throw OCILayoutPruner::PruneError(OCILayoutPruner::PruneError::Kind::nothingLoadable);

  hostservice::ProgressHandler progress = [logger](const std::vector<hostservice::ProgressEvent>& batch) {
    if (!logger->should_log(spdlog::level::debug)) return;
    for (const auto& event : batch) logger->debug("Load progress event: {} = {}", event.event, event.value);
  };
  std::vector<std::string> loaded;
  for (const auto& descriptor : descriptors) {
    auto single = index;
    single["manifests"] = json::array({descriptor});
    auto writeIndex = [layout, text = single.dump()] {
      writeFile(layout / "index.json", text);
      return 0;
    };
    co_await offload(std::move(writeIndex));
    auto added = co_await images->load(layout, progress);
    for (const auto& image : added) loaded.push_back(image.reference);
  }
  for (const auto& reference : loaded) logger->info("Loaded image: {}", reference);
  logger->info("Successfully loaded {} image(s) from tarball", loaded.size());
  co_return loaded;
}

boost::asio::awaitable<ImageImportResult> ClientImageService::importImage(
    fs::path tarPath, std::optional<std::string> repo, std::optional<std::string> tag,
    std::optional<std::string> message, std::vector<std::string>, Platform platform, fs::path, Logger logger) {
  auto reference = resolveImportReference(repo, tag);
  auto makeDirectory = [] { return makeWorkingDirectory(); };
  auto working = std::make_shared<WorkingDirectory>(co_await offload(std::move(makeDirectory)));
  auto layout = working->path() / "oci-layout";
  auto build = [layout, tarPath, reference, message, platform]() {
    auto blobs = layout / "blobs" / "sha256";
    fs::create_directories(blobs);
    writeLayoutMarker(layout);
    auto [layerDigest, layerSize] = storeBlob(tarPath, blobs);
    json history = {{"created_by", "Imported from archive"}};
    if (message && !message->empty()) history["comment"] = *message;
    json config = {{"architecture", platform.normalizedArchitecture()},
                   {"os", platform.os},
                   {"config", json::object()},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", json::array({layerDigest})}}},
                   {"history", json::array({history})}};
    if (platform.variant) config["variant"] = *platform.variant;
    auto configBytes = config.dump();
    auto configDigest = hostservice::oci::sha256Digest(configBytes);
    writeFile(blobs / hostservice::oci::digestHex(configDigest), configBytes);
    json manifest = {{"schemaVersion", 2},
                     {"mediaType", kManifestMediaType},
                     {"config", {{"mediaType", kConfigMediaType}, {"digest", configDigest}, {"size", configBytes.size()}}},
                     {"layers", json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                              {"digest", layerDigest},
                                              {"size", layerSize}}})}};
    auto manifestBytes = manifest.dump();
    auto manifestDigest = hostservice::oci::sha256Digest(manifestBytes);
    writeFile(blobs / hostservice::oci::digestHex(manifestDigest), manifestBytes);
    json descriptor = {{"mediaType", kManifestMediaType}, {"digest", manifestDigest}, {"size", manifestBytes.size()}};
    if (reference) descriptor["annotations"] = {{kRefNameAnnotation, *reference}};
    json index = {{"schemaVersion", 2}, {"mediaType", kIndexMediaType}, {"manifests", json::array({descriptor})}};
    writeFile(layout / "index.json", index.dump());
    return manifestDigest;
  };
  auto digest = co_await offload(std::move(build));
  if (reference) {
    hostservice::ProgressHandler none;
    auto images = clients_->images();
    co_await images->load(layout, none);
    logger->info("Imported image {} as {}", digest, *reference);
  }
  co_return ImageImportResult{reference, digest};
}

}  // namespace keelbridge
