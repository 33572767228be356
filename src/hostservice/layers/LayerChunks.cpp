#include "LayerChunks.hpp"

#include <hostservice/Error.hpp>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace hostservice::daemon {
namespace fs = std::filesystem;

bool isGzip(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char magic[2] = {};
  return fd && ::read(fd.get(), magic, sizeof magic) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

LayerChunks::LayerChunks(const fs::path& path) : name_(path.string()), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!file_)
    throw HostError(ErrorCode::internalError, "cannot open layer " + path.string() + ": " + std::strerror(errno));
  pipe_.start([this] { inflateAll(); });
}

LayerChunks::LayerChunks(std::string name, TarProducer produce) : name_(std::move(name)) {
  pipe_.start([this, produce = std::move(produce)] {
    produce([this](const void* bytes, std::size_t size) { return write(bytes, size); });
    if (pending_.size > 0) send(std::move(pending_));
  });
}

LayerChunks::~LayerChunks() { pipe_.stop(); }

la_ssize_t LayerChunks::read(archive* a, void* self, const void** buffer) {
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

std::int64_t LayerChunks::total() {
  while (auto chunk = pipe_.pop()) recycle(std::move(chunk->bytes));
  if (auto failure = failureText())
    throw HostError(ErrorCode::internalError, "cannot read layer " + name_ + ": " + *failure);
  return produced_;  // the producer has ended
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

bool LayerChunks::write(const void* bytes, std::size_t size) {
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

void LayerChunks::recycle(std::unique_ptr<unsigned char[]> bytes) {
  if (!bytes) return;
  std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(bytes));
}

std::unique_ptr<unsigned char[]> LayerChunks::buffer() {
  std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  auto bytes = std::move(spare_.back());
  spare_.pop_back();
  return bytes;
}

void LayerChunks::inflateAll() {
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

}  // namespace hostservice::daemon
