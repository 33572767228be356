#include "Files.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/UniqueFd.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostservice::daemon {
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(ErrorCode::internalError, "cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint64_t allocatedBytes(const fs::path& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return 0;
  if (!S_ISDIR(top.st_mode)) return static_cast<std::uint64_t>(top.st_blocks) * 512;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::string storedDataPath(const fs::path& dataDirectory, const fs::path& path) {
  const auto relative = path.lexically_normal().lexically_relative(dataDirectory.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return path.string();
  return relative.string();
}

fs::path resolvedDataPath(const fs::path& dataDirectory, const std::string& stored) {
  const fs::path path(stored);
  if (stored.empty()) return path;
  if (path.is_relative()) return dataDirectory / path;
  const auto snapshot = path.parent_path();
  if (snapshot.parent_path().filename() == "snapshots" && oci::isValidDigest("sha256:" + snapshot.filename().string()))
    return dataDirectory / "snapshots" / snapshot.filename() / path.filename();
  return path;
}

namespace {

constexpr std::size_t kRecordBlock = 4096;

// All of `bytes` at `offset`; false (errno set) when a write fails.
bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    auto n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// A new file beside `path` with `bytes`, synced and renamed over it. Copy-on-write file systems are asked
// not to copy its blocks on a rewrite, so that an in-place rewrite needs none either.
void replaceRecord(const fs::path& path, std::string_view bytes, detail::FolderSyncs* later) {
  auto tmp = path;
  tmp += ".tmp-XXXXXX";
  std::string name = tmp.string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw HostError(ErrorCode::internalError, "cannot write " + path.string() + ": " + std::strerror(errno));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_NOCOW_FL;
    (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);  // only copy-on-write file systems have it
  }
  if (::fchmod(fd.get(), 0644) != 0 || !writeAllAt(fd.get(), bytes, 0)) {
    const int error = errno;
    ::unlink(name.c_str());
    throw HostError(ErrorCode::internalError, "cannot write " + path.string() + ": " + std::strerror(error));
  }
  fd = UniqueFd();
  detail::installFile(name, path, later);
}

// A record copy in place starts with this line: "#record <generation> <length> <checksum>", the
// checksum (CRC-32, 8 hex digits) over the line up to it and the text that follows.
constexpr std::string_view kFrameMagic = "#record ";
constexpr std::size_t kFrameLine = 64;  // the line at its longest

// Where the second half of a record file of `size` bytes begins; 0 when it has none.
std::size_t secondHalf(std::size_t size) { return size / 2 / kRecordBlock * kRecordBlock; }

std::uint32_t frameChecksum(std::string_view line, std::string_view text) {
  auto crc = ::crc32(0L, nullptr, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size()));
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<std::uint32_t>(crc);
}

struct Found {
  std::size_t begin = 0, end = 0;  // the bytes the record takes
  std::uint64_t generation = 0;    // 0: plain JSON
  std::string_view text;
};

template <class T>
bool number(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A whole copy whose line starts at `at`, within [at, limit).
std::optional<Found> frameAt(std::string_view bytes, std::size_t at, std::size_t limit) {
  const auto slot = bytes.substr(at, limit - at);
  if (!slot.starts_with(kFrameMagic)) return std::nullopt;
  const auto eol = slot.find('\n');
  if (eol == std::string_view::npos || eol > kFrameLine) return std::nullopt;
  const auto fields = slot.substr(kFrameMagic.size(), eol - kFrameMagic.size());
  const auto first = fields.find(' ');
  const auto second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::uint64_t generation = 0;
  std::size_t length = 0;
  std::uint32_t crc = 0;
  if (!number(fields.substr(0, first), generation) || !number(fields.substr(first + 1, second - first - 1), length) ||
      fields.size() - second - 1 != 8 || !number(fields.substr(second + 1), crc, 16))
    return std::nullopt;
  if (length > slot.size() - eol - 1) return std::nullopt;
  const auto text = slot.substr(eol + 1, length);
  if (frameChecksum(slot.substr(0, kFrameMagic.size() + second + 1), text) != crc) return std::nullopt;
  return Found{at, at + eol + 1 + length, generation, text};
}

// Plain JSON from the start of `bytes`, with nothing but blanks after it up to `limit`.
std::optional<Found> plainUpTo(std::string_view bytes, std::size_t limit) {
  auto region = bytes.substr(0, limit);
  const auto last = region.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || region.starts_with(kFrameMagic)) return std::nullopt;
  region = region.substr(0, last + 1);
  if (!nlohmann::json::accept(region)) return std::nullopt;
  return Found{0, region.size(), 0, region};
}

// The copy with the highest generation among the whole ones: in either half, or plain JSON
// (what a whole write and older versions leave), which fills the file or its first half.
std::optional<Found> lastWhole(std::string_view bytes) {
  const auto half = secondHalf(bytes.size());
  std::optional<Found> best = frameAt(bytes, 0, half ? half : bytes.size());
  if (half)
    if (auto second = frameAt(bytes, half, bytes.size()); second && (!best || second->generation > best->generation))
      best = second;
  if (best) return best;
  if (auto plain = plainUpTo(bytes, bytes.size())) return plain;
  if (half) return plainUpTo(bytes, half);
  return std::nullopt;
}

std::string readAll(int fd, const fs::path& path) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    auto n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw HostError(ErrorCode::internalError, "cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// `text` into the half of the file at `path` that its current record leaves alone: no block
// is added, and a crash meanwhile leaves that record whole.
void rewriteRecordInPlace(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + ": " + std::strerror(errno));
  RecordWrite write;
  try {
    write = inPlaceRecordWrite(readAll(fd.get(), path), text);
  } catch (const HostError& e) {
    throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + " in place: " + e.message());
  }
  if (!writeAllAt(fd.get(), write.bytes, static_cast<off_t>(write.offset)) || ::fdatasync(fd.get()) != 0)
    throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> lastWholeRecord(std::string_view bytes) {
  if (auto found = lastWhole(bytes)) return std::string(found->text);
  return std::nullopt;
}

RecordWrite inPlaceRecordWrite(std::string_view bytes, std::string_view text) {
  const auto half = secondHalf(bytes.size());
  const auto current = lastWhole(bytes);
  std::size_t begin = 0, end = half;
  if (current && current->begin < half) {
    begin = half;
    end = bytes.size();
  }
  if (!half || (current && current->begin < half && current->end > half))
    throw HostError(ErrorCode::internalError, "the file has no room for a second copy");
  std::string frame = std::string(kFrameMagic) + std::to_string(current ? current->generation + 1 : 1) + " " +
                      std::to_string(text.size()) + " ";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", frameChecksum(frame, text));
  frame += crc;
  frame += '\n';
  frame += text;
  if (frame.size() > end - begin) throw HostError(ErrorCode::internalError, "the record outgrew it");
  frame.resize(end - begin, ' ');
  return RecordWrite{begin, std::move(frame)};
}

void writeRecordFile(const fs::path& path, std::string text, detail::FolderSyncs* later) {
  text.push_back('\n');
  const auto half = (text.size() + kFrameLine + kRecordSlack + kRecordBlock - 1) / kRecordBlock * kRecordBlock;
  std::string whole = text;
  whole.resize(2 * half, ' ');
  try {
    replaceRecord(path, whole, later);
  } catch (const HostError& replacing) {
    try {
      rewriteRecordInPlace(path, text);
    } catch (const HostError& rewriting) {
      throw HostError(ErrorCode::internalError, replacing.message() + "; " + rewriting.message());
    }
  }
}

std::string readRecordFile(const fs::path& path) {
  auto record = lastWholeRecord(readFile(path));
  if (!record) throw HostError(ErrorCode::internalError, "no whole record in " + path.string());
  return std::move(*record);
}

TempDir::TempDir(const fs::path& parent) {
  fs::create_directories(parent);
  std::string tmpl = (parent / "tmp.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw HostError(ErrorCode::internalError, "cannot create a directory in " + parent.string());
  path_ = tmpl;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace hostservice::daemon
