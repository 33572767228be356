#include "LayerApplier.hpp"
#include "TreeWriter.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ChunkPipe.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostservice::layers {
namespace fs = std::filesystem;

namespace {

bool isGzip(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char magic[2] = {};
  return fd && ::read(fd.get(), magic, sizeof magic) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// A layer's tar made on a thread of its own while its entries are written (a gzip file inflated,
// or what a caller's producer writes): for a large root the two take about as long. Hands the tar
// over in chunks and counts its bytes to the end (of a gzip file, every member; bytes after the
// last member that start no other are left).
class LayerChunks {
 public:
  // The gzip file `path`, inflated.
  explicit LayerChunks(const fs::path& path) : name_(path.string()), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!file_)
      throw HostError(ErrorCode::internalError, "cannot open layer " + path.string() + ": " + std::strerror(errno));
    pipe_.start([this] { inflateAll(); });
  }
  // What `produce` writes.
  LayerChunks(std::string name, TarProducer produce) : name_(std::move(name)) {
    pipe_.start([this, produce = std::move(produce)] {
      produce([this](const void* bytes, std::size_t size) { return write(bytes, size); });
      if (pending_.size > 0) send(std::move(pending_));
    });
  }
  ~LayerChunks() { pipe_.stop(); }
  LayerChunks(const LayerChunks&) = delete;
  LayerChunks& operator=(const LayerChunks&) = delete;

  // libarchive's reader: the next chunk, none at the end, -1 with the error.
  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto& chunks = *static_cast<LayerChunks*>(self);
    auto next = chunks.pipe_.pop();
    if (!next) {
      if (auto failure = chunks.failureText()) {
        archive_set_error(a, EIO, "%s", failure->c_str());
        return -1;
      }
      return 0;
    }
    chunks.recycle(std::move(chunks.current_.bytes));
    chunks.current_ = std::move(*next);
    *buffer = chunks.current_.bytes.get();
    return static_cast<la_ssize_t>(chunks.current_.size);
  }

  // Reads to the end; gives the bytes of the tar.
  std::int64_t total() {
    while (auto chunk = pipe_.pop()) recycle(std::move(chunk->bytes));
    if (auto failure = failureText())
      throw HostError(ErrorCode::internalError, "cannot read layer " + name_ + ": " + *failure);
    return produced_;  // the producer has ended
  }

  // Of the gzip file.
  std::int64_t fileBytes() const { return fileBytes_.load(); }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kQueued = 8;

  struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
  };

  std::optional<std::string> failureText() {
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

  // The producer's: false once the reader has stopped.
  bool send(Chunk chunk) {
    produced_ += static_cast<std::int64_t>(chunk.size);
    return pipe_.push(std::move(chunk));
  }

  bool write(const void* bytes, std::size_t size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
      if (!pending_.bytes) pending_.bytes = buffer();
      const auto n = std::min(size, kChunk - pending_.size);
      std::memcpy(pending_.bytes.get() + pending_.size, from, n);
      pending_.size += n;
      from += n;
      size -= n;
      if (pending_.size == kChunk && !send(std::exchange(pending_, Chunk()))) return false;
    }
    return true;
  }

  // The same few buffers go round: one the reader has done with, or a new one.
  void recycle(std::unique_ptr<unsigned char[]> bytes) {
    if (!bytes) return;
    std::lock_guard lock(spareMutex_);
    spare_.push_back(std::move(bytes));
  }

  std::unique_ptr<unsigned char[]> buffer() {
    std::lock_guard lock(spareMutex_);
    if (spare_.empty()) return std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    auto bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }

  void inflateAll() {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start inflating");
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> input(kChunk);
    bool memberEnded = false;  // and no other begun: the file may end here
    Chunk out;
    for (;;) {
      if (z.avail_in == 0) {
        ssize_t n;
        do n = ::read(file_.get(), input.data(), input.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        if (n == 0) {
          if (!memberEnded) throw std::runtime_error("the gzip stream is cut short");
          return;
        }
        fileBytes_ += n;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
      }
      if (memberEnded && z.next_in[0] != 0x1f) return;  // bytes after the last member
      if (!out.bytes) out.bytes = buffer();
      z.next_out = out.bytes.get();
      z.avail_out = static_cast<uInt>(kChunk);
      const auto available = z.avail_in;
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw std::runtime_error(std::string("inflate: ") + (z.msg ? z.msg : "corrupt data"));
      out.size = kChunk - z.avail_out;
      memberEnded = rc == Z_STREAM_END || (memberEnded && z.avail_in == available);
      if (rc == Z_STREAM_END) inflateReset(&z);
      if (out.size > 0 && !send(std::exchange(out, Chunk()))) return;
      // else the next round fills it again
    }
  }

  std::string name_;
  UniqueFd file_;
  Chunk current_;  // the reader's
  Chunk pending_;  // the producer's, being filled
  std::mutex spareMutex_;
  std::vector<std::unique_ptr<unsigned char[]>> spare_;
  std::int64_t produced_ = 0;  // the producer's, read once it has ended
  std::atomic<std::int64_t> fileBytes_{0};
  hostservice::detail::ChunkPipe<Chunk> pipe_{kQueued};
};

struct ArchiveReader {
  archive* a = archive_read_new();
  ArchiveReader() { archive_read_support_format_tar(a); }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  [[noreturn]] void fail(const char* what, const std::string& name) const {
    std::string message = archive_error_string(a) ? archive_error_string(a) : "unknown error";
    throw HostError(ErrorCode::internalError, std::string(what) + " layer " + name + ": " + message);
  }
};

// Every entry of the opened archive, then the directories' times.
void applyEntries(const ArchiveReader& in, TreeWriter& applier, const std::string& name, const std::function<void()>& report) {
  struct archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    report();
    applier.apply(in.a, entry);
  }
  if (rc != ARCHIVE_EOF) in.fail("cannot read", name);
  applier.finish();
}

}  // namespace

std::int64_t applyLayer(const fs::path& layer, const fs::path& root, const std::function<void(std::int64_t)>& consumed,
                        Whiteouts whiteouts) {
  TreeWriter applier(layer.string(), root, whiteouts);
  std::optional<LayerChunks> inflater;
  if (isGzip(layer)) inflater.emplace(layer);
  ArchiveReader in;
  int opened;
  if (inflater) {
    opened = archive_read_open(in.a, &*inflater, nullptr, LayerChunks::read, nullptr);
  } else {
    archive_read_support_filter_all(in.a);
    opened = archive_read_open_filename(in.a, layer.c_str(), 1 << 16);
  }
  if (opened != ARCHIVE_OK) in.fail("cannot open", layer.string());
  la_int64_t reported = 0;
  auto report = [&] {
    if (!consumed) return;
    // Of the file, before decompression.
    la_int64_t read = inflater ? inflater->fileBytes() : archive_filter_bytes(in.a, -1);
    if (read <= reported) return;
    consumed(read - reported);
    reported = read;
  };
  applyEntries(in, applier, layer.string(), report);
  if (inflater) {
    auto total = inflater->total();  // what follows the end-of-archive marker too
    report();
    return total;
  }
  report();
  if (archive_filter_count(in.a) <= 1) return static_cast<std::int64_t>(fs::file_size(layer));
  return archive_filter_bytes(in.a, 0);
}

std::int64_t applyTar(const std::string& name, TarProducer produce, const fs::path& root, Whiteouts whiteouts) {
  TreeWriter applier(name, root, whiteouts);
  LayerChunks chunks(name, std::move(produce));
  ArchiveReader in;
  if (archive_read_open(in.a, &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) in.fail("cannot open", name);
  applyEntries(in, applier, name, [] {});
  return chunks.total();
}

}  // namespace hostservice::layers
