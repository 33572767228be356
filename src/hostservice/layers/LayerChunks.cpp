/*
 * Turns a layer file, or what a producer writes, into one stream of tar bytes made on the pipe's
 * thread and taken out on the reader's. For a file, readLayerFile chooses from the first bytes how
 * to unpack it, and each way ends in send(). The reader takes chunks through read() or copy(), and
 * emptied buffers return to spare_, which both threads use and a mutex guards. produced_ and made_
 * have no lock: they may be read only once the pipe has run dry, as total() does.
 */
#include "LayerChunks.hpp"

#include <hostservice/Error.hpp>

#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace hostservice::layers {
namespace fs = std::filesystem;

NotItsDigest::NotItsDigest(const fs::path& path, const std::string& digest)
    : HostError(ErrorCode::internalError, path.string() + " does not hold the layer " + digest) {}

LayerChunks::LayerChunks(const fs::path& path, std::optional<std::string> digest)
    : name_(path.string()), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), digest_(std::move(digest)) {
  if (!file_)
    throw HostError(ErrorCode::internalError, "cannot open layer " + path.string() + ": " + std::strerror(errno));
  // Must be set before the thread starts, which looks at it to decide whether to hash.
  if (digest_) hash_.emplace();
  pipe_.start([this] { readLayerFile(); });
}

LayerChunks::LayerChunks(std::string name, TarProducer produce) : name_(std::move(name)) {
  pipe_.start([this, produce = std::move(produce)] {
    produce([this](const void* bytes, std::size_t size) { return write(bytes, size); });
    // write() sends only full chunks, so the last, partly filled one goes out here.
    if (pending_.size > 0) send(std::move(pending_));
  });
}

// Stopped first, while the members the producer's thread works on still exist.
LayerChunks::~LayerChunks() { pipe_.stop(); }

bool LayerChunks::next() {
  auto chunk = pipe_.pop();
  if (!chunk) return false;
  // The chunk handed out before is given up only now, so a pointer read() gave libarchive holds
  // until the next call and no longer.
  recycle(std::move(current_.bytes));
  current_ = std::move(*chunk);
  at_ = 0;
  return true;
}

la_ssize_t LayerChunks::read(archive* a, void* self, const void** buffer) {
  auto& chunks = *static_cast<LayerChunks*>(self);
  if (!chunks.next()) {
    if (auto failure = chunks.failureText()) {
      // Passed through "%s" because the text can hold a percent sign, from a file name for one.
      archive_set_error(a, EIO, "%s", failure->c_str());
      return -1;
    }
    return 0;
  }
  *buffer = chunks.current_.bytes.get();
  return static_cast<la_ssize_t>(chunks.current_.size);
}

ssize_t LayerChunks::copy(void* buffer, std::size_t length) {
  // True at the start too, when current_ is empty and both are 0; as a loop it also passes over
  // empty chunks.
  while (at_ == current_.size) {
    if (!next()) return pipe_.failure() ? -1 : 0;
  }
  // Never crosses a chunk: with 100 bytes left and a `length` of 512 it gives 100, so a caller
  // wanting more calls again.
  const auto n = std::min(length, current_.size - at_);
  std::memcpy(buffer, current_.bytes.get() + at_, n);
  at_ += n;
  return static_cast<ssize_t>(n);
}

std::int64_t LayerChunks::total() {
  while (auto chunk = pipe_.pop()) recycle(std::move(chunk->bytes));
  // Looked at before the digest: a producer that failed has not set made_, and its own reason must
  // come out rather than a mismatch.
  if (auto failure = failureText())
    throw HostError(ErrorCode::internalError, "cannot read layer " + name_ + ": " + *failure);
  // The producer has ended.
  if (digest_ && made_ != *digest_) throw NotItsDigest(name_, *digest_);
  return produced_;
}

void LayerChunks::checkReadable() {
  while (auto chunk = pipe_.pop()) recycle(std::move(chunk->bytes));
  // Only a HostError, such as readFile() throws, goes on to the caller. The std::runtime_error of
  // a corrupt or cut stream speaks of the content and is dropped here.
  if (auto failure = pipe_.failure()) {
    try {
      std::rethrow_exception(failure);
    } catch (const HostError&) {
      throw;
    } catch (...) {
    }
  }
}

std::optional<std::string> LayerChunks::failureText() {
  auto failure = pipe_.failure();
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

bool LayerChunks::send(Chunk chunk) {
  produced_ += static_cast<std::int64_t>(chunk.size);
  return pipe_.push(std::move(chunk));
}

// Gathers writes of any size into full chunks: with nothing pending, 1.5 MiB sends one chunk of 1
// MiB and leaves 512 KiB in pending_.
bool LayerChunks::write(const void* bytes, std::size_t size) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    if (!pending_.bytes) pending_.bytes = buffer();
    const auto n = std::min(size, kChunk - pending_.size);
    std::memcpy(pending_.bytes.get() + pending_.size, from, n);
    pending_.size += n;
    from += n;
    size -= n;
    // The exchange puts a fresh Chunk in place; a plain move would empty `bytes` but leave `size`
    // at kChunk, and no further byte would fit.
    if (pending_.size == kChunk && !send(std::exchange(pending_, Chunk()))) return false;
  }
  return true;
}

void LayerChunks::recycle(std::unique_ptr<unsigned char[]> bytes) {
  if (!bytes) return;
  std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(bytes));
}

// Every buffer has kChunk bytes, so any spare one will do. Its content is stale or uninitialised:
// only the bytes a Chunk's size covers mean anything.
std::unique_ptr<unsigned char[]> LayerChunks::buffer() {
  std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  auto bytes = std::move(spare_.back());
  spare_.pop_back();
  return bytes;
}

std::size_t LayerChunks::readFile(unsigned char* into, std::size_t size) {
  ssize_t n;
  do n = ::read(file_.get(), into, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw HostError(ErrorCode::internalError, "cannot read layer " + name_ + ": " + std::strerror(errno));
  // The digest is that of the file as stored, so it is fed here, before any decompression.
  if (hash_) hash_->update(into, static_cast<std::size_t>(n));
  fileBytes_ += n;
  return static_cast<std::size_t>(n);
}

void LayerChunks::readLayerFile() {
  // The first chunk tells how the tar is kept.
  Chunk first;
  first.bytes = buffer();
  // One read may give less than asked for; without the loop a short one could hide the marks
  // looked for below.
  while (first.size < kChunk) {
    const auto n = readFile(first.bytes.get() + first.size, kChunk - first.size);
    if (n == 0) break;
    first.size += n;
  }
  const unsigned char* magic = first.bytes.get();
  const bool gzip = first.size >= 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  // "ustar" takes bytes 257 to 261 of a tar header, hence at least 262 bytes. A tar without it
  // goes to decompressAll, whose raw format passes it through.
  const bool plain = first.size >= 262 && std::memcmp(magic + 257, "ustar", 5) == 0;
  const bool reading = gzip ? inflateAll(std::move(first)) : plain ? passAll(std::move(first)) : decompressAll(std::move(first));
  // With the reader gone, the rest is not worth hashing and made_ stays unset.
  if (!reading || !hash_) return;
  // What follows the tar counts for the digest too.
  auto rest = buffer();
  while (readFile(rest.get(), kChunk) > 0) {
  }
  recycle(std::move(rest));
  made_ = hash_->finishDigest();
}

bool LayerChunks::passAll(Chunk first) {
  Chunk chunk = std::move(first);
  while (chunk.size > 0) {
    if (!send(std::move(chunk))) return false;
    chunk = Chunk{buffer(), 0};
    chunk.size = readFile(chunk.bytes.get(), kChunk);
  }
  recycle(std::move(chunk.bytes));
  return true;
}

bool LayerChunks::inflateAll(Chunk input) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start inflating");
  // Frees zlib's state on each way out, also when readFile() or send() throws.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.next_in = input.bytes.get();
  z.avail_in = static_cast<uInt>(input.size);
  bool memberEnded = false;  // and no other begun: the file may end here
  Chunk out;
  for (;;) {
    if (z.avail_in == 0) {
      const auto n = readFile(input.bytes.get(), kChunk);
      if (n == 0) {
        if (!memberEnded) throw std::runtime_error("the gzip stream is cut short");
        return true;
      }
      z.next_in = input.bytes.get();
      z.avail_in = static_cast<uInt>(n);
    }
    // Only one byte is tested, so a next member whose header is split between two reads is still
    // recognised.
    if (memberEnded && z.next_in[0] != 0x1f) return true;  // bytes after the last member
    if (!out.bytes) out.bytes = buffer();
    z.next_out = out.bytes.get();
    z.avail_out = static_cast<uInt>(kChunk);
    const auto available = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible this round; it does not mean bad data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw std::runtime_error(std::string("inflate: ") + (z.msg ? z.msg : "corrupt data"));
    out.size = kChunk - z.avail_out;
    // Stays true only until a byte of the next member is consumed. Take members of 100 and 60
    // bytes in one read: after the first, 60 remain and it is true, then the second clears it
    // until its own end. Were the file to stop within the second, it would be false and the stream
    // reported as cut short.
    memberEnded = rc == Z_STREAM_END || (memberEnded && z.avail_in == available);
    // The reset leaves next_in and avail_in alone, so the next member goes on from the same input.
    if (rc == Z_STREAM_END) inflateReset(&z);
    if (out.size > 0 && !send(std::exchange(out, Chunk()))) return false;
    // else the next round fills it again
  }
}

// Any other compression libarchive reads (zstd, xz, bzip2, ...), and a tar it names no format of.
bool LayerChunks::decompressAll(Chunk first) {
  // What libarchive reads from: first the chunk already taken from the file, then the same buffer
  // refilled. It is declared before the archive and so outlives it.
  struct Feed {
    LayerChunks* self;
    Chunk first;
    bool given = false;
  } feed{this, std::move(first)};
  auto fromFile = [](archive*, void* data, const void** block) -> la_ssize_t {
    auto& f = *static_cast<Feed*>(data);
    if (f.given) f.first.size = f.self->readFile(f.first.bytes.get(), kChunk);
    f.given = true;
    *block = f.first.bytes.get();
    return static_cast<la_ssize_t>(f.first.size);
  };
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  // The raw format presents the whole decompressed stream as the data of a single entry; the empty
  // one lets a stream of no bytes end at once instead of failing.
  archive_read_support_format_raw(a.get());
  archive_read_support_format_empty(a.get());
  auto failed = [&] {
    const char* text = archive_error_string(a.get());
    throw std::runtime_error(text ? text : "unknown error");
  };
  if (archive_read_open(a.get(), &feed, nullptr, fromFile, nullptr) != ARCHIVE_OK) failed();
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a.get(), &e);
  if (rc == ARCHIVE_EOF) return true;
  // libarchive's codes fall as they get worse, so this lets a warning pass.
  if (rc < ARCHIVE_WARN) failed();
  for (;;) {
    Chunk chunk{buffer(), 0};
    la_ssize_t n = archive_read_data(a.get(), chunk.bytes.get(), kChunk);
    if (n < 0) failed();
    if (n == 0) {
      recycle(std::move(chunk.bytes));
      return true;
    }
    chunk.size = static_cast<std::size_t>(n);
    // Sent as it comes, even when shorter than kChunk.
    if (!send(std::move(chunk))) return false;
  }
}

std::optional<layers::Refused> tarDefect(const fs::path& path) {
  LayerChunks chunks(path);
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  std::string entry = "(its first entry)";
  bool begun = false;  // a header was read: it is a tar
  // Reads libarchive's last error, so it is to be called right after the call that failed. `entry`
  // then names the last header read, which is where the tar breaks off.
  auto defect = [&]() -> std::optional<layers::Refused> {
    chunks.checkReadable();  // a file that cannot be read is no defect of the layer
    const char* text = archive_error_string(a.get());
    const std::string reason = text ? text : "unknown error";
    // Before any header was read, only a truncation counts as a defect; another error means the
    // bytes are something else.
    if (!begun && reason.find("Truncated") == std::string::npos) return std::nullopt;  // no tar at all
    return layers::Refused(entry, reason);
  };
  if (archive_read_open(a.get(), &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) return defect();
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    entry = name ? name : "(unnamed)";
    begun = true;
    // Read as the writers read it, not skipped: the same reason when it breaks off.
    const void* block;
    size_t length;
    la_int64_t offset;
    while ((rc = archive_read_data_block(a.get(), &block, &length, &offset)) == ARCHIVE_OK) {
    }
    // Data that ends in a warning counts as a defect too, unlike a header, which may carry one.
    if (rc != ARCHIVE_EOF) return defect();
  }
  if (rc != ARCHIVE_EOF) return defect();
  return std::nullopt;
}

}  // namespace hostservice::layers
