// Save, load and import: image archives through OCI image layouts in working directories.

#include "Clients/ClientImageService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Transfer/ContainerImageUtility.hpp"
#include "Utilities/Transfer/DockerfileChangeApplier.hpp"
#include "Utilities/Bridge/OCILayoutPruner.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>

#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

namespace keelbridge {

using namespace image_service;
using hostservice::Platform;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Converts between the host's image store and Docker-format tar archives, and builds an image from
// a single tar. Saving exports an OCI layout, converts it and packs it; loading extracts an
// archive, converts it to an OCI layout if it is not one already, and stores its index entries one
// at a time; importing writes a one-layer layout and stores that. File work runs through offload
// on the blocking pool, in lambdas that hold their own copies. Each operation owns a working
// directory that is removed when it ends, unless a finished save hands it to the caller. Load and
// import then unpack what they stored.
constexpr const char* kMissingBlobsExplanation =
    "Export failed: the host's content store is missing blob data for this image. This is a "
    "limitation of the host's image framework: the image metadata exists, but the underlying "
    "content blobs are not available.";


// Compares byte by byte, so it folds case for the C locale's letters only. The casts to unsigned
// char are needed because std::tolower is undefined for a negative char, which a byte of UTF-8
// text can be.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != text.end();
}

// Makes the image's snapshot for this machine's platform now, so that its first run finds it
// made; one that cannot be made now is made by that run, as it would have been. A layer that no
// unpack takes (an entry that cannot be made) and a host without room for it fail the load
// instead, as that run would fail. `uncompressed`: files with some layers' uncompressed content,
// by diff ID.
boost::asio::awaitable<void> makeReadyToRun(hostservice::ImageClient& images, const hostservice::ImageRecord& image,
                                            spdlog::logger& logger,
                                            std::map<std::string, fs::path> uncompressed = {}) {
  // The failure is carried out of the handlers so that one warning after them serves both. Getting
  // past this block with a failure set still counts as success for the caller.
  std::exception_ptr failure;
  try {
    co_await images.unpackWithLayers(image, currentPlatform(), std::move(uncompressed));
  } catch (const hostservice::HostError& e) {
    // Starts at the error itself and follows its causes, since the layer or disk error may be
    // wrapped in a more general one. The bare throw passes on the whole outer error, not the cause
    // that matched, so the caller keeps the full chain.
    for (const auto* cause = &e; cause; cause = cause->cause())
      if ((cause->code() == hostservice::ErrorCode::invalidArgument && cause->message().starts_with("cannot apply layer")) ||
          image_service::isDiskFull(*cause))
        throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger.warn("Image {} is unpacked at its first run: {}", image.reference, exceptionText(failure));
}

// Gives the names a load set (`loaded`) what they named before it (`before`), and removes those
// it added, the unnamed form of an image that no name keeps among them.
boost::asio::awaitable<void> undoNames(hostservice::ImageClient& images, const std::vector<hostservice::ImageRecord>& before,
                                       const std::vector<LoadedImageName>& loaded, spdlog::logger& logger) {
  auto find = [](const std::vector<hostservice::ImageRecord>& records, const std::string& reference) {
    return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.reference == reference; });
  };
  std::set<std::string> digests;
  for (const auto& name : loaded) {
    digests.insert(name.digest);
    try {
      // Three cases follow. A name absent from `before` is removed; one that already had this
      // digest is left alone; one that was moved is tagged back. For example, app:1 named digest A
      // and the load made it name B: some record with digest A is looked up and app:1 is tagged
      // from it.
      auto was = find(before, name.reference);
      if (was == before.end()) {
        co_await images.remove(name.reference, true);
        continue;
      }
      if (was->digest() == name.digest) continue;
      // The image it named is there still, under another name or its unnamed form.
      const auto now = co_await images.list();
      // The search goes by digest because the old name now leads to the new image. The list is
      // fetched anew for each name, as earlier rounds of this loop have already changed the store.
      auto holder = std::find_if(now.begin(), now.end(), [&](const auto& r) { return r.digest() == was->digest(); });
      if (holder != now.end()) co_await images.tag(holder->reference, name.reference);
    } catch (const std::exception& e) {
      logger.warn("Cannot give {} back what it named before the load: {}", name.reference, e.what());
    }
  }
  // Runs after the names are settled, because taking a name from an image can leave it under its
  // unnamed form. `digests` is a set, so an image loaded under several names is handled once.
  for (const auto& digest : digests) {
    const auto unnamed = std::string(hostservice::oci::kUnnamedPrefix) + digest;
    // An unnamed form that was there before the load is not the load's to remove.
    if (find(before, unnamed) != before.end()) continue;
    try {
      const auto now = co_await images.list();
      if (find(now, unnamed) != now.end()) co_await images.remove(unnamed, true);
    } catch (const std::exception& e) {
      logger.warn("Cannot remove {}: {}", unnamed, e.what());
    }
  }
}

// The diff ID of the one layer of an imported image's layout.
std::optional<std::string> importedDiffID(const fs::path& layout, const std::string& manifestHex) {
  // Follows the manifest to its config and reads rootfs.diff_ids there. A missing key or malformed
  // JSON throws and ends in nullopt, so the import goes on without the shortcut instead of
  // failing.
  try {
    auto blobs = layout / "blobs" / "sha256";
    auto manifest = json::parse(AtomicFile::read(blobs / manifestHex));
    auto configDigest = manifest.at("config").at("digest").get<std::string>();
    auto config = json::parse(AtomicFile::read(blobs / hostservice::oci::digestHex(configDigest)));
    const auto& diffIDs = config.at("rootfs").at("diff_ids");
    // With more than one diff ID there would be no telling which layer the tar belongs to, so only
    // a count of exactly one gives a result.
    if (diffIDs.size() == 1) return diffIDs.at(0).get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Every name is resolved before a directory is made or anything is exported, so one unknown image
// fails the whole save early. The resolved references replace the given ones, which may be image
// IDs, and these go on to the archive.
boost::asio::awaitable<fs::path> ClientImageService::save(std::vector<std::string> references,
                                                          std::optional<Platform> platform, fs::path appSupport,
                                                          Logger logger) {
  auto images = clients_->images();
  std::vector<std::string> resolved;
  for (const auto& reference : references) {
    auto image = co_await existingImage(*images, reference, *logger, ImageLookup::referenceOrID);
    logger->debug("Image exists: {}", image.reference);
    resolved.push_back(image.reference);
  }
  // The platform is chosen from the resolved names, so this has to follow the loop. A platform
  // given by the caller is used as it is.
  if (!platform) platform = co_await resolvedSavePlatform(resolved, *logger);
  co_return co_await exportTarball(std::move(resolved), std::move(platform), std::move(appSupport), std::move(logger));
}

// Returns the path of images.tar inside the working directory. On success the caller owns that
// directory as well as the file and has to remove it.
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
    // Missing content is recognised by the error's text: "notFound" in exactly this case, and
    // "content with digest" in any case. Both must be present; any other failure is passed on
    // unchanged.
    auto text = exceptionText(failure);
    logger->error("Failed to export images: {}", text);
    if (text.find("notFound") != std::string::npos && containsIgnoringCase(text, "content with digest")) {
      logger->error("{}", kMissingBlobsExplanation);
      throw ClientImageError(ClientImageError::Kind::notFound, kMissingBlobsExplanation);
    }
    std::rethrow_exception(failure);
  }

  // Runs on a pool thread, so it captures copies and touches nothing of the coroutine's frame.
  auto convert = [layout, dockerDir, working, resolvedReferences, logger]() {
    fs::create_directories(dockerDir);
    auto entries = ContainerImageUtility::convertOCIToDockerTar(layout, dockerDir, resolvedReferences, *logger);
    AtomicFile::write(dockerDir / "manifest.json", entries.dump(2), 0644, AtomicFile::Sync::scratch);
    // The tar lies beside docker-format, not in it, so the archive cannot take in itself.
    // manifest.json has to be written before the directory is packed.
    auto tar = working / "images.tar";
    ArchiveUtility::create(tar, dockerDir);
    return tar;
  };
  auto archive = co_await offload(std::move(convert));
  logger->info("Successfully exported {} image(s) to tarball in Docker format", resolvedReferences.size());
  // Comes last on purpose: until here `keep` removes the directory on any exception, and after it
  // the path returned below stays valid.
  keep->release();
  co_return archive;
}

// Stores all entries first and unpacks them afterwards, so that a layer refused in one image can
// undo the names of the whole archive. The result lists a name per stored image plus its further
// tags; the flag in each entry is true for those tags.
boost::asio::awaitable<std::vector<LoadedImageName>> ClientImageService::load(fs::path tarballPath, Platform,
                                                                              fs::path, Logger logger) {
  auto images = clients_->images();
  auto makeDirectory = [] { return makeWorkingDirectory(); };
  auto working = std::make_shared<WorkingDirectory>(co_await offload(std::move(makeDirectory)));
  auto extracted = working->path() / "extracted";
  struct Unpacked {
    fs::path layout;
    std::vector<std::vector<std::string>> tags;  // a Docker archive's RepoTags, per index entry
  };
  // The lambda holds the path only: the owner above removes the directory when load ends.
  auto unpack = [workingPath = working->path(), extracted, tarballPath, logger]() {
    ArchiveUtility::extract(tarballPath, extracted);
    // Both files must be present for the archive to count as an OCI layout, which is then used
    // where it was extracted. In that case `tags` stays empty, since the names come with the index
    // itself.
    if (fs::exists(extracted / "oci-layout") && fs::exists(extracted / "index.json")) {
      OCILayoutPruner::pruneManifestsWithMissingBlobs(extracted, *logger);
      return Unpacked{extracted, {}};
    }
    auto converted = workingPath / "oci-layout";
    fs::create_directories(converted);
    auto tags = ContainerImageUtility::convertDockerTarToOCIByEntry(extracted, converted, *logger);
    return Unpacked{converted, std::move(tags)};
  };
  auto unpacked = co_await offload(std::move(unpack));
  auto layout = unpacked.layout;
  auto readIndex = [layout] { return json::parse(AtomicFile::read(layout / "index.json")); };
  auto index = co_await offload(std::move(readIndex));
  auto descriptors = manifestsOf(index);
  // An index without manifests is an error here; the loops below would otherwise do nothing and
  // report a successful load of 0 images.
  if (descriptors.empty()) throw OCILayoutPruner::PruneError(OCILayoutPruner::PruneError::Kind::nothingLoadable);
  // The names after an entry's first become tags once it is stored; a name the store could not
  // take fails the load before anything is stored.
  std::vector<std::vector<std::string>> furtherTags(descriptors.size());
  // The double bound covers an OCI layout, whose `tags` is empty, so nothing is read past its end.
  // Counting from 1 skips the name the entry already has: {app:1, app:2, app:latest} leaves app:2
  // and app:latest, normalized, in furtherTags[i].
  for (std::size_t i = 0; i < descriptors.size() && i < unpacked.tags.size(); ++i) {
    for (std::size_t t = 1; t < unpacked.tags[i].size(); ++t) furtherTags[i].push_back(normalize(unpacked.tags[i][t]));
  }

  hostservice::ProgressHandler progress = [logger](const std::vector<hostservice::ProgressEvent>& batch) {
    if (!logger->should_log(spdlog::level::debug)) return;
    for (const auto& event : batch) logger->debug("Load progress event: {} = {}", event.event, event.value);
  };
  std::vector<LoadedImageName> loaded;
  std::vector<hostservice::ImageRecord> stored;
  // What the names were before: a load refused for a layer gives them back.
  const auto before = co_await images->list();
  // Offers the store one entry at a time, so that the images a call returns are known to belong to
  // entry i and get the tags in furtherTags[i]. An index with two manifests is thus loaded in two
  // calls from the same layout.
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    auto single = index;
    // Changes a copy, so the other fields of the index are kept and `descriptors` still sees the
    // full list. The file on disk is overwritten in each round and must be written before the load
    // that reads it.
    single["manifests"] = json::array({descriptors[i]});
    auto writeIndex = [layout, text = single.dump()] {
      AtomicFile::write(layout / "index.json", text, 0644, AtomicFile::Sync::scratch);
      return 0;
    };
    co_await offload(std::move(writeIndex));
    auto added = co_await images->load(layout, progress);
    stored.insert(stored.end(), added.begin(), added.end());
    for (const auto& image : added) {
      loaded.push_back({image.reference, image.digest(), false});
      // Starts with the image's own reference, so a further tag that repeats it, or repeats an
      // earlier tag, is neither tagged nor reported twice.
      std::set<std::string> names{image.reference};
      for (const auto& tag : furtherTags[i]) {
        if (!names.insert(tag).second) continue;
        auto tagged = co_await images->tag(image.reference, tag);
        loaded.push_back({tagged.reference, tagged.digest(), true});
      }
    }
  }
  // Digests already unpacked. Two entries with the same digest need one snapshot, so the second is
  // skipped.
  std::set<std::string> made;
  std::exception_ptr refused;
  try {
    for (const auto& image : stored)
      if (made.insert(image.digest()).second) co_await makeReadyToRun(*images, image, *logger);
  } catch (...) {
    // The error is kept for after the handler because undoNames has to be awaited, and co_await is
    // not allowed inside a catch block.
    refused = std::current_exception();
  }
  if (refused) {
    co_await undoNames(*images, before, loaded, *logger);
    std::rethrow_exception(refused);
  }
  for (const auto& name : loaded) logger->info("Loaded image: {}", name.reference);
  logger->info("Successfully loaded {} image(s) from tarball", loaded.size());
  co_return loaded;
}

boost::asio::awaitable<ImageImportResult> ClientImageService::importImage(
    fs::path tarPath, std::optional<std::string> repo, std::optional<std::string> tag,
    std::optional<std::string> message, std::vector<std::string> changes, Platform platform, fs::path,
    Logger logger) {
  // The reference and the changes are checked before a directory exists, so a bad one costs no
  // file work. Changes are applied to one config in the order given, so a later one sees the
  // effect of those before it.
  auto reference = resolveImportReference(repo, tag);
  SynthesizedImageConfig config;
  for (const auto& change : changes) DockerfileChangeApplier::applyOne(change, config);
  auto makeDirectory = [] { return makeWorkingDirectory(); };
  auto working = std::make_shared<WorkingDirectory>(co_await offload(std::move(makeDirectory)));
  auto layout = working->path() / "oci-layout";
  // A plain tar is the layer's uncompressed content: its snapshot is made from it, not from the
  // compressed blob.
  auto build = [layout, tarPath, reference, message, platform, config, logger]() {
    fs::create_directories(layout);
    auto manifestHex = ContainerImageUtility::buildSingleLayerOCILayout(tarPath, layout, platform, config, message,
                                                                        reference, *logger, maxImportSize);
    std::map<std::string, fs::path> uncompressed;
    // The map carries the tar's path, not its content, so the caller's file must stay in place
    // until makeReadyToRun is done. A compressed source leaves the map empty.
    if (ContainerImageUtility::classifyLayerSource(tarPath).source == ContainerImageUtility::LayerSource::plain)
      if (auto diffID = importedDiffID(layout, manifestHex)) uncompressed[*diffID] = tarPath;
    return uncompressed;
  };
  auto uncompressed = co_await offload(std::move(build));
  auto images = clients_->images();
  auto stored = co_await images->load(layout, hostservice::ProgressHandler{});
  if (stored.empty()) throw ClientImageError(ClientImageError::Kind::notFound, reference.value_or("imported image"));
  // A reference into `stored`, which lives in the coroutine's frame and so stays valid across the
  // await below.
  const auto& image = stored.front();
  co_await makeReadyToRun(*images, image, *logger, std::move(uncompressed));
  logger->info("Imported image {} ({})", image.reference, image.digest());
  co_return ImageImportResult{image.reference, image.digest()};
}

// Best effort: the caller gets an empty map on failure, which looks the same as a store without
// images. Clearing `out` keeps a half-filled map from passing for a complete one.
boost::asio::awaitable<std::map<std::string, std::string>> ClientImageService::digestsByReference() {
  std::map<std::string, std::string> out;
  try {
    for (const auto& image : co_await list(false)) out[image.reference] = image.digest();
  } catch (...) {
    out.clear();
  }
  co_return out;
}

}  // namespace keelbridge
