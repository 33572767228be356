/*
 * Converts image archives between the Docker archive form and an OCI layout, and builds a
 * one-layer OCI image from an imported tarball. Blobs lie under blobs/sha256 in files named by the
 * digest of their bytes: resolveBlob sees to that for Docker archives, going by the hash and not
 * by the claimed name, and writeImportedLayerBlob for imports. Each JSON document is written after
 * the blobs whose digests it names, so index.json comes last. An import is classified by its
 * leading bytes, checked as a tar against the byte cap, and then stored.
 */
#include "Utilities/Transfer/ContainerImageUtility.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/logger.h>

#include <hostservice/oci/Digest.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include "Models/ImageArchiveRecords.hpp"
#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Transfer/DockerfileChangeApplier.hpp"
#include "Utilities/Transfer/LayerCoders.hpp"
#include "Utilities/Server/WorkFiles.hpp"

namespace keelbridge::ContainerImageUtility {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kOCILayoutContent = R"({"imageLayoutVersion": "1.0.0"})";
constexpr const char* kImportFormats = "only a tar, optionally gzip/bzip2/xz/zstd-compressed, is supported";


// A copy that shares the data when both sides are on one file system.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  // After a successful link both names share one file, so neither may be edited in place: a write
  // through one would change the other.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string freshName() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

void writeLayoutMarker(const fs::path& layout) { AtomicFile::write(layout / "oci-layout", kOCILayoutContent, 0644, AtomicFile::Sync::scratch); }

// A name from the archive's manifest: a regular file inside the archive, a name that is simply
// not there, or one refused because it is absolute, climbs with "..", or names (or passes) a link
// or anything but a regular file.
struct ArchiveMember {
  std::optional<fs::path> path;
  bool refused = false;
};

ArchiveMember archiveMember(const fs::path& root, const std::string& name) {
  const ArchiveMember refused{std::nullopt, true};
  fs::path relative(name);
  if (name.empty() || relative.is_absolute()) return refused;
  // The text alone decides here, so even "a/../b", which would stay below the root, is refused.
  for (const auto& part : relative)
    if (part == "..") return refused;
  // No component on the way may be a link either.
  auto path = root;
  fs::file_status status;
  // symlink_status does not follow the last component but does follow those before it, so the name
  // is checked one prefix at a time: for "x/layer.tar" first root/x, then root/x/layer.tar.
  for (const auto& part : relative) {
    path /= part;
    std::error_code ec;
    status = fs::symlink_status(path, ec);
    // A missing name sets `ec` too, so this test has to come before the one that refuses on an
    // error; otherwise absent files would count as refused.
    if (status.type() == fs::file_type::not_found) return {};
    if (ec || fs::is_symlink(status)) return refused;
  }
  // `status` now belongs to the whole name, so a directory is refused here although it was fine as
  // a step on the way.
  if (!fs::is_regular_file(status)) return refused;
  return {path, false};
}

// The search resumes at the place of the cut. `what` must not be empty: an empty text is found
// everywhere, and the loop would not end.
std::string removeAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The hex digits of a "sha256:" digest from a layout; invalidTarball for anything else.
std::string layoutDigestHex(const std::string& digest) {
  if (!hostservice::oci::isValidDigest(digest)) throw Error("invalid digest " + digest);
  return digest.substr(hostservice::oci::kSha256Prefix.size());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Places one manifest's config and layers in `dockerDir` and returns its manifest.json entry. File
// names come from the digests, "<hex>.json" and "<hex>/layer.tar", so images that share a layer
// share its file, and the existence tests skip the second placement.
Json processOCIManifest(const Models::OCILayoutDescriptor& descriptor, const fs::path& layout,
                        const fs::path& dockerDir, const std::string& repoTag) {
  auto blobs = layout / "blobs" / "sha256";
  auto manifest = Models::decode<Models::OCILayoutManifest>(AtomicFile::read(blobs / layoutDigestHex(descriptor.digest)));
  auto configHex = layoutDigestHex(manifest.config.digest);
  auto configName = configHex + ".json";
  if (!fs::exists(dockerDir / configName)) linkOrCopy(blobs / configHex, dockerDir / configName);
  Json layers = Json::array();
  for (const auto& layer : manifest.layers) {
    auto hex = layoutDigestHex(layer.digest);
    if (!fs::exists(dockerDir / hex)) {
      fs::create_directories(dockerDir / hex);
      // The blob goes in as it is: a gzip layer stays compressed under the name layer.tar.
      linkOrCopy(blobs / hex, dockerDir / hex / "layer.tar");
    }
    layers.push_back(hex + "/layer.tar");
  }
  return Json{{"Config", configName}, {"RepoTags", Json::array({repoTag})}, {"Layers", layers}};
}

// ---- libarchive ----

using ReadArchive = std::unique_ptr<archive, int (*)(archive*)>;
using WriteArchive = std::unique_ptr<archive, int (*)(archive*)>;

std::string archiveText(archive* a) {
  auto text = archive_error_string(a);
  // libarchive returns null when it has recorded no error text, and a std::string cannot be built
  // from null.
  return text ? text : "unknown archive error";
}

ReadArchive newReader() { return ReadArchive(archive_read_new(), archive_read_free); }

int filterFor(LayerSource source) {
  switch (source) {
    case LayerSource::gzip: return ARCHIVE_FILTER_GZIP;
    case LayerSource::zstd: return ARCHIVE_FILTER_ZSTD;
    case LayerSource::bzip2: return ARCHIVE_FILTER_BZIP2;
    case LayerSource::xz: return ARCHIVE_FILTER_XZ;
    default: return ARCHIVE_FILTER_NONE;
  }
}

// Opens the file with every format and filter libarchive reads; throws the reader's failure.
ReadArchive openDetecting(const fs::path& path) {
  auto a = newReader();
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    throw Error("not a valid tar archive: " + archiveText(a.get()));
  return a;
}

// Decides by the first header, with just one tar format enabled per try, so other containers that
// openDetecting would read do not pass. An entry with a name means yes and an unreadable header
// means no. An end without entries is noted in `clean` while the remaining formats are tried,
// which lets an empty tar through.
bool isRecognizedTarFamily(const fs::path& path, LayerSource source) {
  bool clean = false;
  for (int format : {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE,
                     ARCHIVE_FORMAT_TAR_PAX_RESTRICTED}) {
    auto a = newReader();
    if (archive_read_set_format(a.get(), format) != ARCHIVE_OK) continue;
    if (auto filter = filterFor(source); filter != ARCHIVE_FILTER_NONE && archive_read_append_filter(a.get(), filter) != ARCHIVE_OK)
      continue;
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) continue;
    archive_entry* entry = nullptr;
    auto status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
      auto name = archive_entry_pathname(entry);
      return name && *name;
    }
    if (status != ARCHIVE_EOF) return false;
    clean = true;
  }
  return clean;
}

[[noreturn]] void throwSizeError(std::int64_t cap) {
  throw Error("decompressed layer exceeds the " + std::to_string(cap) + "-byte limit");
}

// Rounds up to whole 512-byte tar blocks: 0 stays 0, 1 becomes 512, 512 stays 512 and 700 becomes
// 1024.
std::int64_t paddedTo512(std::int64_t size) { return (size + 511) / 512 * 512; }

// Rewrites the archive entry by entry as an uncompressed tar, streaming the data through one
// buffer. `total` counts a 512-byte header plus the padded data for each entry and is held against
// `cap`. Unreadable input throws Error, a failing output file std::runtime_error.
void reserializeToPlainTar(const fs::path& from, const fs::path& to, std::int64_t cap) {
  auto reader = openDetecting(from);
  WriteArchive writer(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_none(writer.get());
  if (archive_write_open_filename(writer.get(), to.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write " + to.string() + ": " + archiveText(writer.get()));
  std::vector<char> piece(1 << 20);
  std::int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    auto status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; the codes below it do not.
    if (status < ARCHIVE_WARN) throw Error("not a valid tar archive: " + archiveText(reader.get()));
    auto running = total + 512;
    if (running > cap) throwSizeError(cap);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      throw std::runtime_error("cannot write " + to.string() + ": " + archiveText(writer.get()));
    std::int64_t data = 0;
    for (;;) {
      auto n = archive_read_data(reader.get(), piece.data(), piece.size());
      if (n < 0) throw Error("failed to read archive entry while repackaging");
      if (n == 0) break;
      running += n;
      data += n;
      // Checked before the piece is written, so a small archive that unpacks to a huge one stops
      // here and does not fill the disk.
      if (running > cap) throwSizeError(cap);
      if (archive_write_data(writer.get(), piece.data(), static_cast<std::size_t>(n)) < 0)
        throw std::runtime_error("cannot write " + to.string() + ": " + archiveText(writer.get()));
    }
    // Adds the padding after the data: for a first entry of 700 bytes `running` is 512 + 700 =
    // 1212, the padding 1024 - 700 = 324, and `total` becomes 1536.
    total = running + (paddedTo512(data) - data);
    if (total > cap) throwSizeError(cap);
    archive_write_finish_entry(writer.get());
  }
  // Closing writes the end of the archive and what is still buffered, so it can fail on its own.
  // The deleter would drop that failure, hence the explicit call.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write " + to.string() + ": " + archiveText(writer.get()));
}

// Compresses into a random name inside `blobs`, because the digest that names the blob is known
// only afterwards and a rename within one directory needs no copy. The guard deletes the temporary
// file if compression throws; after the move its name is gone and the removal does nothing. The
// digest of the uncompressed bytes becomes the diff ID.
ImportedLayerBlob gzipCompressAndStore(const fs::path& plainTar, const fs::path& blobs) {
  auto temporary = blobs / freshName();
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{temporary};
  GzipStreamEncoder::Result result;
  try {
    result = GzipStreamEncoder::compressFile(plainTar, temporary);
  } catch (...) {
    throw Error("failed to gzip-compress layer");
  }
  moveBlob(temporary, result.digest, blobs);
  return {result.digest, result.size, result.uncompressedDigest, gzipLayerMediaType};
}

// A gzip or zstd layer, stored byte for byte; its diff ID from its content.
template <class Decoder>
ImportedLayerBlob storeCompressed(const fs::path& source, const fs::path& blobs, std::int64_t cap,
                                  const char* mediaType, const char* failure) {
  auto file = FileHashing::sha256OfFile(source);
  std::string diffID;
  try {
    diffID = Decoder::sha256OfDecompressedContent(source, cap);
  } catch (const typename Decoder::Error& e) {
    // Going over the cap keeps its own message, so the caller can tell a layer that is too large
    // from a damaged one, which gets `failure`.
    if (e.kind == Decoder::Error::Kind::exceedsCap) throwSizeError(cap);
    throw Error(failure);
  }
  if (!fs::exists(blobs / file.digest)) fs::copy_file(source, blobs / file.digest);
  return {file.digest, file.size, diffID, mediaType};
}

std::string foreignError(const std::string& name) {
  return name + " is not a supported docker import source; " + kImportFormats;
}

// UTC in whole seconds. The text takes 20 characters and a terminating null, which fit the buffer.
// gmtime_r fills the local `utc`, so concurrent calls share no state.
std::string timestampNow() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  return hostservice::oci::sha256Digest(bytes).substr(hostservice::oci::kSha256Prefix.size());
}

// Accepts 64 or 128 lower-case hex digits. Upper-case digits fail, so resolveBlob treats such a
// name as a foreign one and stores the bytes under their own digest.
bool isWellFormedHex(std::string_view hex) {
  if (hex.size() != 64 && hex.size() != 128) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// `digest` must be that of the file's bytes: when the destination exists it is taken to hold the
// same content, and `file` is deleted. `file` has to be on the file system of `blobs`, since a
// rename cannot cross to another.
void moveBlob(const fs::path& file, const std::string& digest, const fs::path& blobs) {
  auto destination = blobs / digest;
  if (fs::exists(destination)) fs::remove(file);
  else fs::rename(file, destination);
}

namespace {

// Stores a copy of `source`, hashed as `file`, under the digest of its bytes; logs the name it
// claimed.
Blob storeUnderOwnDigest(const fs::path& source, const FileHashing::Result& file, const std::string& claimedDigest,
                         const fs::path& blobs, spdlog::logger& logger) {
  logger.warn("Blob digest mismatch: expected {}, got {}", claimedDigest, file.digest);
  if (!fs::exists(blobs / file.digest)) {
    // The bytes are put under a random name first and renamed when complete, so the digest name
    // never shows a half-finished copy.
    auto temporary = blobs / freshName();
    linkOrCopy(source, temporary);
    moveBlob(temporary, file.digest, blobs);
  }
  return {file.digest, file.size};
}

}  // namespace

// Puts `source` into `blobs` and returns the digest and size it is really stored under, which
// callers must use in place of the claim. A claim of "abc" is not a digest, so the file goes under
// its own hash; a claim of 64 hex digits is kept if the hash agrees and is otherwise replaced by
// the real one; "x/y" throws.
Blob resolveBlob(const fs::path& source, const std::string& claimedDigest, const fs::path& blobs,
                 spdlog::logger& logger) {
  if (!isWellFormedHex(claimedDigest)) {
    // Other tools name their files "<hex>.tar" and the like: such a name is never a path, the
    // bytes go under their own digest. A name that keeps directory parts names no blob.
    if (claimedDigest.find('/') != std::string::npos) throw Error("invalid blob name " + claimedDigest);
    return storeUnderOwnDigest(source, FileHashing::sha256OfFile(source), claimedDigest, blobs, logger);
  }
  auto target = blobs / claimedDigest;
  if (fs::exists(target)) {
    // Stored blobs carry their own digest; the source may still hold other bytes under that name.
    auto file = FileHashing::sha256OfFile(source);
    if (file.digest == claimedDigest) return {claimedDigest, file.size};
    return storeUnderOwnDigest(source, file, claimedDigest, blobs, logger);
  }
  linkOrCopy(source, target);
  // The stored file is hashed, not the source, so the digest describes the bytes that the layout
  // will hold.
  auto file = FileHashing::sha256OfFile(target);
  if (file.digest == claimedDigest) return {claimedDigest, file.size};
  logger.warn("Blob digest mismatch: expected {}, got {}", claimedDigest, file.digest);
  // Takes the bytes away from the name they wrongly claimed, so a later blob that does have this
  // digest finds the name free.
  moveBlob(target, file.digest, blobs);
  return {file.digest, file.size};
}

// Turns each usable manifest.json entry into an OCI manifest and returns the tags of each. An
// entry without a config or layers field is passed over, and one whose config file is absent is
// skipped with a warning, while an absent layer or a refused name ends the whole conversion.
std::vector<std::vector<std::string>> convertDockerTarToOCIByEntry(const fs::path& dockerDir, const fs::path& layout,
                                                                   spdlog::logger& logger) {
  auto manifestFile = archiveMember(dockerDir, "manifest.json").path;
  if (!manifestFile) throw Error("manifest.json not found");
  auto entries = Models::decode<std::vector<Models::TarManifest>>(AtomicFile::read(*manifestFile));
  auto blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  writeLayoutMarker(layout);

  Json descriptors = Json::array();
  std::vector<std::vector<std::string>> references;
  for (const auto& entry : entries) {
    // Passed over before anything is recorded, so neither the index nor the returned list gets a
    // place for this entry.
    if (!entry.config || !entry.layers) continue;
    auto tags = entry.repoTags.value_or(std::vector<std::string>{});
    auto configFile = archiveMember(dockerDir, *entry.config);
    if (configFile.refused) throw Error("config " + *entry.config + " is not a regular file inside the archive");
    if (!configFile.path) {
      logger.warn("Skipping {}: config {} missing from archive", joined(tags), *entry.config);
      continue;
    }
    // Every layer must be there: an image short of one would only fail when it runs.
    std::vector<fs::path> layerFiles;
    for (const auto& name : *entry.layers) {
      auto layerFile = archiveMember(dockerDir, name);
      if (layerFile.refused) throw Error("layer " + name + " is not a regular file inside the archive");
      if (!layerFile.path) throw Error("layer " + name + " missing from archive");
      layerFiles.push_back(*layerFile.path);
    }
    // All files of this entry are known to exist by now, so an incomplete image stores none of its
    // blobs. Stripping the suffix leaves the claimed digest: "<hex>.json" becomes "<hex>".
    auto config = resolveBlob(*configFile.path, removeAll(*entry.config, ".json"), blobs, logger);
    Json layers = Json::array();
    for (std::size_t i = 0; i < layerFiles.size(); ++i) {
      // "<hex>/layer.tar" is cut to "<hex>", and the result keeps the order of the archive's list,
      // which is the order in which the layers are applied.
      auto layer = resolveBlob(layerFiles[i], removeAll((*entry.layers)[i], "/layer.tar"), blobs, logger);
      // The name layer.tar does not tell whether a layer is compressed, so the type is read from
      // the stored bytes.
      auto mediaType = layerMediaType(blobs / layer.digest);
      layers.push_back({{"mediaType", mediaType}, {"digest", "sha256:" + layer.digest}, {"size", layer.size}});
    }
    Json manifest = {{"schemaVersion", 2},
                     {"config", {{"mediaType", configMediaType}, {"digest", "sha256:" + config.digest}, {"size", config.size}}},
                     {"layers", layers}};
    // Digest and size refer to this exact text, so it is serialized once and the same bytes are
    // hashed, written and measured.
    auto bytes = manifest.dump();
    auto digest = sha256Hex(bytes);
    AtomicFile::write(blobs / digest, bytes, 0644, AtomicFile::Sync::scratch);
    Json descriptor = {{"mediaType", manifestMediaType}, {"digest", "sha256:" + digest}, {"size", bytes.size()}};
    // The index carries just the first tag; the others reach the caller through the returned list.
    if (!tags.empty()) descriptor["annotations"] = {{refNameAnnotation, tags.front()}};
    descriptors.push_back(descriptor);
    // One element per manifest in the index, in the same order and empty for an untagged image, so
    // callers can pair the two by position.
    references.push_back(std::move(tags));
  }
  Json index = {{"schemaVersion", 2}, {"mediaType", indexMediaType}, {"manifests", descriptors}};
  auto text = index.dump(2);
  // Written last: if an entry throws, a fresh layout is left without an index and cannot be
  // mistaken for a finished one.
  AtomicFile::write(layout / "index.json", text, 0644, AtomicFile::Sync::scratch);
  logger.debug("Created OCI layout at {}", layout.string());
  logger.info("Index contains {} manifest(s)", descriptors.size());
  logger.debug("Index JSON: {}", text);
  return references;
}

// Flattens the tags of all entries into one list. The pairing with the manifests is lost, since an
// image with two tags adds two items and an untagged one none.
std::vector<std::string> convertDockerTarToOCI(const fs::path& dockerDir, const fs::path& layout,
                                               spdlog::logger& logger) {
  std::vector<std::string> references;
  for (auto& tags : convertDockerTarToOCIByEntry(dockerDir, layout, logger))
    references.insert(references.end(), tags.begin(), tags.end());
  return references;
}

// Fills `dockerDir` with the files and returns the array for manifest.json, which is left to the
// caller to write. `refs` is matched to the index by position, and a skipped descriptor still uses
// up its place.
Json convertOCIToDockerTar(const fs::path& layout, const fs::path& dockerDir, const std::vector<std::string>& refs,
                           spdlog::logger& logger) {
  auto index = Models::decode<Models::OCILayoutIndex>(AtomicFile::read(layout / "index.json"));
  auto blobs = layout / "blobs" / "sha256";
  Json entries = Json::array();
  for (std::size_t p = 0; p < index.manifests.size(); ++p) {
    const auto& descriptor = index.manifests[p];
    auto blob = AtomicFile::read(blobs / layoutDigestHex(descriptor.digest));
    // With two refs and three descriptors, the third is tagged "unknown:latest".
    auto tag = p < refs.size() ? refs[p] : std::string("unknown:latest");
    // A nested index yields one entry for each image manifest in it, all under the same tag; its
    // descriptors of other types are left out.
    if (descriptor.mediaType == indexMediaType) {
      logger.debug("Found nested OCI index, processing manifests inside");
      for (const auto& inner : Models::decode<Models::OCILayoutIndex>(blob).manifests)
        if (inner.mediaType == manifestMediaType) entries.push_back(processOCIManifest(inner, layout, dockerDir, tag));
    } else if (descriptor.mediaType == manifestMediaType) {
      entries.push_back(processOCIManifest(descriptor, layout, dockerDir, tag));
    } else {
      logger.warn("Skipping descriptor with unknown mediaType: {}", descriptor.mediaType);
    }
  }
  return entries;
}

// Goes by leading bytes, never by the file name. `plain` means that no known signature matched,
// not that the file is a tar; isRecognizedTarFamily settles that.
Classification classifyLayerSource(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  // Cut to what was really read, so the zero padding of a short file is not compared with a
  // signature.
  magic.resize(static_cast<std::size_t>(in.gcount()));
  auto startsWith = [&](std::string_view signature) { return magic.starts_with(signature); };
  using namespace std::string_view_literals;
  if (startsWith("\x1f\x8b"sv)) return {LayerSource::gzip, {}};
  if (startsWith("\x28\xb5\x2f\xfd"sv)) return {LayerSource::zstd, {}};
  if (startsWith("BZh"sv)) return {LayerSource::bzip2, {}};
  // The literal is split because 7 is a hex digit and would otherwise be taken into the \xfd
  // escape. The sv suffix keeps the closing zero byte, making the signature six bytes long.
  if (startsWith("\xfd" "7zXZ\0"sv)) return {LayerSource::xz, {}};
  if (startsWith("PK\x03\x04"sv)) return {LayerSource::foreign, "zip"};
  if (startsWith("7z\xbc\xaf\x27\x1c"sv)) return {LayerSource::foreign, "7z"};
  if (startsWith("Rar!\x1a\x07"sv)) return {LayerSource::foreign, "rar"};
  if (startsWith("!<arch>\n"sv)) return {LayerSource::foreign, "ar"};
  if (startsWith("070701"sv) || startsWith("070702"sv) || startsWith("070707"sv)) return {LayerSource::foreign, "cpio"};
  // A file shorter than eight bytes has set the stream's fail state, and the seek would do nothing
  // without this.
  in.clear();
  // An ISO 9660 image has its first volume descriptor in sector 16, at 16 * 2048 = 32768, and the
  // identifier starts one byte later. In a shorter file the read fails and the result is plain.
  in.seekg(32769);
  std::string iso(5, '\0');
  if (in && in.read(iso.data(), 5) && iso == "CD001") return {LayerSource::foreign, "iso9660"};
  return {LayerSource::plain, {}};
}

const char* layerMediaType(const fs::path& path) {
  switch (classifyLayerSource(path).source) {
    case LayerSource::gzip: return gzipLayerMediaType;
    case LayerSource::zstd: return zstdLayerMediaType;
    default: return plainLayerMediaType;
  }
}

// Signatures come first because they allow an error that names the format. The header check then
// catches what has no listed signature, and also a compressed file whose content is not a tar.
void rejectForeignFormat(const fs::path& path) {
  auto kind = classifyLayerSource(path);
  if (kind.source == LayerSource::foreign) throw Error(foreignError(kind.foreignName));
  if (!isRecognizedTarFamily(path, kind.source))
    throw Error(std::string("not a supported docker import source; ") + kImportFormats);
}

// Reads the whole archive without storing anything, so a damaged or oversized upload fails before
// a layout exists. Sizes are counted as in reserializeToPlainTar: a 512-byte header plus padded
// data for each entry, so many empty entries reach the cap too.
void validateTar(const fs::path& path, std::int64_t cap) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A file whose size cannot be read is reported like an empty one.
  if (ec || size == 0) throw Error("empty request body");
  auto a = openDetecting(path);
  std::vector<char> piece(65536);
  std::int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    auto status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) throw Error("not a valid tar archive: " + archiveText(a.get()));
    auto running = total + 512;
    std::int64_t data = 0;
    for (;;) {
      // Tested before each read, so at most one buffer is unpacked beyond the cap.
      if (running > cap) throwSizeError(cap);
      auto n = archive_read_data(a.get(), piece.data(), piece.size());
      if (n < 0) throw Error("not a valid tar archive");
      if (n == 0) break;
      running += n;
      data += n;
    }
    total = running + (paddedTo512(data) - data);
    if (total > cap) throwSizeError(cap);
  }
}

// Chooses the stored form by the compression found. gzip and zstd keep their bytes, and a plain
// tar is gzip-compressed. bzip2 and xz are unpacked into a work directory and compressed again as
// gzip, because none of the layer media types used here stands for them.
ImportedLayerBlob writeImportedLayerBlob(const fs::path& tarPath, const fs::path& blobs, std::int64_t cap) {
  auto kind = classifyLayerSource(tarPath);
  switch (kind.source) {
    case LayerSource::gzip:
      return storeCompressed<GzipStreamDecoder>(tarPath, blobs, cap, gzipLayerMediaType, "failed to decompress gzip layer");
    case LayerSource::zstd:
      return storeCompressed<ZstdStreamDecoder>(tarPath, blobs, cap, zstdLayerMediaType, "failed to decompress zstd layer");
    case LayerSource::bzip2:
    case LayerSource::xz: {
      auto directory = WorkFiles::root() / freshName();
      struct Remove {
        fs::path path;
        ~Remove() {
          std::error_code ec;
          fs::remove_all(path, ec);
        }
      } remove{directory};
      // The guard above already exists at this point, so the directory is also removed when the
      // repacking or the compression throws.
      fs::create_directories(directory);
      reserializeToPlainTar(tarPath, directory / "layer.tar", cap);
      // The diff ID is that of the repacked tar, which need not match the tar inside the upload
      // byte for byte.
      return gzipCompressAndStore(directory / "layer.tar", blobs);
    }
    // `cap` is not applied on this way, so the limit for a plain tar rests on an earlier
    // validateTar.
    case LayerSource::plain: return gzipCompressAndStore(tarPath, blobs);
    case LayerSource::foreign: break;
  }
  throw Error(foreignError(kind.foreignName));
}

// Builds the layout from the inside out, as each level names the digest of the one below: layer,
// config, manifest, index. Returns the manifest digest as bare hex, without the "sha256:" prefix.
std::string buildSingleLayerOCILayout(const fs::path& tarPath, const fs::path& layout,
                                      const hostservice::Platform& platform, const SynthesizedImageConfig& config,
                                      const std::optional<std::string>& message,
                                      const std::optional<std::string>& reference, spdlog::logger& logger,
                                      std::int64_t cap) {
  // Has to come before validateTar, which opens the file with every format libarchive knows and
  // would accept a zip, for example.
  rejectForeignFormat(tarPath);
  validateTar(tarPath, cap);
  auto blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  writeLayoutMarker(layout);
  auto layer = writeImportedLayerBlob(tarPath, blobs, cap);

  auto created = timestampNow();
  // diff_ids takes the digest of the uncompressed tar, whereas the manifest below takes that of
  // the stored blob. For a compressed layer the two differ and must not be swapped.
  Json image = {{"created", created},
                {"architecture", platform.architecture},
                {"os", platform.os},
                {"config", config.toDict()},
                {"rootfs", {{"type", "layers"}, {"diff_ids", Json::array({"sha256:" + layer.diffID})}}},
                {"history", Json::array({{{"created", created}, {"comment", message.value_or("")}}})}};
  // Left out when the platform has none, so the config holds no null field.
  if (platform.variant) image["variant"] = *platform.variant;
  auto configBytes = image.dump();
  auto configDigest = sha256Hex(configBytes);
  AtomicFile::write(blobs / configDigest, configBytes, 0644, AtomicFile::Sync::scratch);

  Json manifest = {
      {"schemaVersion", 2},
      {"mediaType", manifestMediaType},
      {"config", {{"mediaType", configMediaType}, {"digest", "sha256:" + configDigest}, {"size", configBytes.size()}}},
      {"layers", Json::array({{{"mediaType", layer.mediaType}, {"digest", "sha256:" + layer.digest}, {"size", layer.size}}})}};
  auto manifestBytes = manifest.dump();
  auto manifestDigest = sha256Hex(manifestBytes);
  // The manifest is stored like any other blob, under its own digest, which is how the descriptor
  // in the index finds it.
  AtomicFile::write(blobs / manifestDigest, manifestBytes, 0644, AtomicFile::Sync::scratch);

  Json descriptor = {{"mediaType", manifestMediaType}, {"digest", "sha256:" + manifestDigest}, {"size", manifestBytes.size()}};
  // Without a reference the image stays unnamed in the index and can be found by digest alone.
  if (reference) descriptor["annotations"] = {{refNameAnnotation, *reference}};
  Json index = {{"schemaVersion", 2}, {"mediaType", indexMediaType}, {"manifests", Json::array({descriptor})}};
  AtomicFile::write(layout / "index.json", index.dump(2), 0644, AtomicFile::Sync::scratch);
  logger.info("Synthesized single-layer OCI image sha256:{} from an imported tarball", manifestDigest);
  return manifestDigest;
}

}  // namespace keelbridge::ContainerImageUtility
