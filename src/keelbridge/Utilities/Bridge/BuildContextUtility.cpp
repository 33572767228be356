/*
 * Prepares build inputs: turns JSON objects into key=value strings, ends a context archive with
 * zero blocks, finds a Dockerfile within its context folder and makes uppercase UUIDs. To end an
 * archive, its leading bytes select the compression, the zeros are compressed the same way as a
 * member of their own, and the result is appended without rewriting what is there. The functions
 * share no state.
 */
#include "Utilities/Bridge/BuildContextUtility.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace keelbridge {

namespace fs = std::filesystem;

namespace {

// Eight 512-byte tar blocks of zeros; the tar format needs two to mark its end.
constexpr std::size_t kTerminatorSize = 4096;

// One compressed member holding `data`, written by the archive library's raw format.
std::string compressedMember(BuildContextUtility::Compression compression, const std::string& data) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  int status = ARCHIVE_OK;
  switch (compression) {
    case BuildContextUtility::Compression::gzip: status = archive_write_add_filter_gzip(writer.get()); break;
    case BuildContextUtility::Compression::bzip2: status = archive_write_add_filter_bzip2(writer.get()); break;
    case BuildContextUtility::Compression::xz: status = archive_write_add_filter_xz(writer.get()); break;
    case BuildContextUtility::Compression::zstd: status = archive_write_add_filter_zstd(writer.get()); break;
    case BuildContextUtility::Compression::none: return data;
  }
  // The library writes into this fixed buffer and fails when it is full; 4096 bytes of data get
  // 69632 bytes of room.
  std::string out(data.size() + 65536, '\0');
  std::size_t used = 0;
  // The raw format adds no header of its own, and a last block size of 1 stops the library from
  // padding the output after the compressed member.
  if (status != ARCHIVE_OK || archive_write_set_format_raw(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot compress the terminator: ") + archive_error_string(writer.get()));
  // Raw output takes a single regular file and stores none of its metadata, so the pathname never
  // reaches the result.
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), "terminator");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
      archive_write_data(writer.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()) ||
      archive_write_close(writer.get()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot compress the terminator: ") + archive_error_string(writer.get()));
  // used is final only after the close above, which flushes the compressor.
  out.resize(used);
  return out;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  // Streams need not set errno, so EIO stands in when it is zero; callers clear it beforehand to
  // keep out a stale value.
  throw std::system_error(errno ? errno : EIO, std::generic_category(), what + " " + path.string());
}

}  // namespace

std::vector<std::string> BuildContextUtility::keyValueEntries(const std::optional<std::string>& text,
                                                              bool skipNullMembers) {
  if (!text) return {};
  // With exceptions turned off, malformed text comes back as a discarded value and yields an empty
  // list.
  auto object = nlohmann::json::parse(*text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return {};
  std::vector<std::string> entries;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null() && skipNullMembers) continue;
    // One unsuitable member drops the whole result: {"A":"1","B":2} gives an empty list, not A=1.
    // A null member does the same unless skipNullMembers is set.
    if (!value.is_string()) return {};
    entries.push_back(key + "=" + value.get<std::string>());
  }
  return entries;
}

BuildContextUtility::Compression BuildContextUtility::compression(std::string_view b) {
  // substr stops at the end of b, so input shorter than a signature compares unequal.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b")) return Compression::gzip;
  if (starts("BZh")) return Compression::bzip2;
  // The explicit length keeps the trailing NUL in the comparison, and the split literal keeps the
  // 7 from being read as part of the hex escape.
  if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return Compression::xz;
  if (starts("\x28\xb5\x2f\xfd")) return Compression::zstd;
  return Compression::none;
}

std::string BuildContextUtility::terminator(Compression compression) {
  return compressedMember(compression, std::string(kTerminatorSize, '\0'));
}

void BuildContextUtility::appendTarTerminator(const fs::path& archive) {
  // Six bytes hold the longest signature tested, that of xz.
  char leading[6] = {};
  std::streamsize got = 0;
  {
    errno = 0;
    std::ifstream in(archive, std::ios::binary);
    if (!in) fail("cannot open", archive);
    in.read(leading, sizeof leading);
    // A file shorter than six bytes sets failbit but not badbit, so it passes; an empty one counts
    // as uncompressed and receives plain zeros.
    got = in.gcount();
    if (in.bad()) fail("cannot read", archive);
  }
  auto bytes = terminator(compression(std::string_view(leading, static_cast<std::size_t>(got))));
  errno = 0;
  std::ofstream out(archive, std::ios::binary | std::ios::app);
  if (!out) fail("cannot open", archive);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Forces buffered bytes out so that a write error shows in the check below.
  out.flush();
  if (!out) fail("cannot write", archive);
}

std::optional<fs::path> BuildContextUtility::resolveDockerfile(const fs::path& contextDir, const std::string& name) {
  std::error_code ec;
  auto root = fs::canonical(contextDir, ec);
  if (ec) return std::nullopt;
  // Resolves links and ".." before the containment test, and fails if the file does not exist. An
  // absolute name replaces contextDir in the join, so it too must pass that test.
  auto path = fs::canonical(contextDir / name, ec);
  if (ec || !fs::is_regular_file(path, ec)) return std::nullopt;
  // Compares whole components: for root /a/ctx, the path /a/ctx2/Dockerfile differs at ctx2, where
  // a plain string prefix would match.
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (rootEnd != root.end()) return std::nullopt;
  return path;
}

std::string BuildContextUtility::newUUID() {
  auto text = boost::uuids::to_string(boost::uuids::random_generator()());
  // Boost prints lowercase hex; toupper needs the unsigned char parameter because negative values
  // are undefined for it.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace keelbridge
