#pragma once
// A layer's tar made on a thread of its own while its entries are written (a layer file read and
// decompressed, or what a caller's producer writes): for a large root the two take about as
// long. Hands the tar over in chunks, to libarchive or to a plain reader, and counts its bytes to
// the end (of a gzip file, every member; bytes after the last member that start no other are
// left). A layer file with a digest is hashed as it is read, to its last byte.

#include "LayerApplier.hpp"
#include "LayerEntries.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ChunkPipe.hpp>
#include <hostservice/oci/Digest.hpp>

#include <archive.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::layers {

// A layer file whose bytes are not those of the digest it was read for (internalError "PATH does
// not hold the layer DIGEST").
class NotItsDigest : public HostError {
 public:
  NotItsDigest(const std::filesystem::path& path, const std::string& digest);
};

class LayerChunks {
 public:
  // The layer file `path` (a tar, plain or compressed), decompressed; with `digest`, total()
  // throws NotItsDigest when the file does not have it.
  explicit LayerChunks(const std::filesystem::path& path, std::optional<std::string> digest = std::nullopt);
  // What `produce` writes.
  LayerChunks(std::string name, TarProducer produce);
  ~LayerChunks();
  LayerChunks(const LayerChunks&) = delete;
  LayerChunks& operator=(const LayerChunks&) = delete;

  // libarchive's reader: the next chunk, none at the end, -1 with the error.
  static la_ssize_t read(archive* a, void* self, const void** buffer);
  // Up to `length` bytes of the tar; 0 at its end, -1 when reading it failed (total() says why).
  ssize_t copy(void* buffer, std::size_t length);

  // Reads to the end; gives the bytes of the tar.
  std::int64_t total();

  // Once the reader has stopped: throws what kept the layer file from being read (not what its
  // content is).
  void checkReadable();

  // Of the layer file, read so far.
  std::int64_t fileBytes() const { return fileBytes_.load(); }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kQueued = 16;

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
  // The next chunk for the reader; false at the end.
  bool next();
  // The layer file's bytes, hashed as they are read; 0 at its end.
  std::size_t readFile(unsigned char* into, std::size_t size);
  void readLayerFile();
  // Each gives false once the reader has stopped.
  bool inflateAll(Chunk input);
  bool decompressAll(Chunk first);
  bool passAll(Chunk first);

  std::string name_;
  UniqueFd file_;
  std::optional<std::string> digest_;
  std::optional<oci::Sha256> hash_;  // the producer's
  std::string made_;                 // the file's digest, read once the producer has ended
  Chunk current_;                    // the reader's
  std::size_t at_ = 0;               // in current_, for copy()
  Chunk pending_;                    // the producer's, being filled
  std::mutex spareMutex_;
  std::vector<std::unique_ptr<unsigned char[]>> spare_;
  std::int64_t produced_ = 0;  // the producer's, read once it has ended
  std::atomic<std::int64_t> fileBytes_{0};
  hostservice::detail::ChunkPipe<Chunk> pipe_{kQueued};
};

// Whether a layer file that begins as a tar reads as a whole one, each member's data to its end:
// the entry it breaks off in, with the reason, when it does not (a layer or its compressed stream
// cut short, a member that claims more bytes than follow). None for a file that is no tar at all.
// Throws HostError when the file cannot be read.
std::optional<layers::Refused> tarDefect(const std::filesystem::path& path);

}  // namespace hostservice::layers
