#pragma once
// A layer's tar made on a thread of its own while its entries are written (a gzip file inflated,
// or what a caller's producer writes): for a large root the two take about as long. Hands the tar
// over in chunks and counts its bytes to the end (of a gzip file, every member; bytes after the
// last member that start no other are left).

#include "LayerApplier.hpp"

#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ChunkPipe.hpp>

#include <archive.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::daemon {

// Whether the file begins as a gzip stream does.
bool isGzip(const std::filesystem::path& path);

class LayerChunks {
 public:
  // The gzip file `path`, inflated.
  explicit LayerChunks(const std::filesystem::path& path);
  // What `produce` writes.
  LayerChunks(std::string name, TarProducer produce);
  ~LayerChunks();
  LayerChunks(const LayerChunks&) = delete;
  LayerChunks& operator=(const LayerChunks&) = delete;

  // libarchive's reader: the next chunk, none at the end, -1 with the error.
  static la_ssize_t read(archive* a, void* self, const void** buffer);

  // Reads to the end; gives the bytes of the tar.
  std::int64_t total();

  // Of the gzip file.
  std::int64_t fileBytes() const { return fileBytes_.load(); }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kQueued = 8;

  struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
  };

  std::optional<std::string> failureText();
  // The producer's: false once the reader has stopped.
  bool send(Chunk chunk);
  bool write(const void* bytes, std::size_t size);
  // The same few buffers go round: one the reader has done with, or a new one.
  void recycle(std::unique_ptr<unsigned char[]> bytes);
  std::unique_ptr<unsigned char[]> buffer();
  void inflateAll();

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

}  // namespace hostservice::daemon
