/*
 * Streams files through SHA-256, gzip and zstd in pieces, so a layer never has to fit in memory.
 * Compression reads, hashes and writes on the calling thread while a pool deflates the pieces. Its
 * result covers both the compressed file and the plain input. The two decoders keep no output:
 * they hash what they decode, count it against the caller's cap and throw when the data is damaged
 * or too long. File access goes through small descriptor helpers that report failures as
 * std::system_error.
 */
#include "Utilities/Transfer/LayerCoders.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <hostservice/UniqueFd.hpp>
#include <hostservice/oci/Digest.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace keelbridge {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
constexpr std::size_t kPiece = 1 << 20;
// What a decoder reads or produces at a time: enough to keep the digest busy, small enough to
// come from the allocator's cached sizes instead of a fresh mapping on every call.
constexpr std::size_t kDecodedPiece = 64 << 10;

// A fixed buffer left uninitialised: it is always written before it is read, and zeroing
// 1 MiB on each call costs more than decoding a small layer.
class Piece {
 public:
  explicit Piece(std::size_t size) : data_(new unsigned char[size]), size_(size) {}
  unsigned char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_;
};

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

hostservice::UniqueFd openForReading(const fs::path& path) {
  hostservice::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open", path);
  return fd;
}

// Up to `size` bytes; 0 only at the end of the file.
std::size_t readSome(int fd, unsigned char* data, std::size_t size, const fs::path& path) {
  for (;;) {
    auto n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is simply tried again.
    if (errno != EINTR) throwErrno("cannot read", path);
  }
}

// Fills the buffer unless the file ends first; gives the count read.
std::size_t readFull(int fd, unsigned char* data, std::size_t size, const fs::path& path) {
  std::size_t done = 0;
  // read may return less than was asked for before the end of the file. compressFile takes a short
  // count as the end, so the loop must go on until the buffer is full or read gives 0.
  while (done < size) {
    auto n = readSome(fd, data + done, size - done, path);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void writeAll(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write", path);
    }
    // write may take just a part of the data; the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The SHA-256 as 64 hex digits.
class Hasher {
 public:
  void update(const unsigned char* data, std::size_t size) { sha_.update(data, size); }
  // finishDigest puts the algorithm prefix in front; it is cut off to leave the bare hex.
  std::string hex() { return sha_.finishDigest().substr(hostservice::oci::kSha256Prefix.size()); }

 private:
  hostservice::oci::Sha256 sha_;
};

std::uint32_t readLE32(const unsigned char* p) {
  // Put together byte by byte, so neither the host's byte order nor the alignment of p matters: 78
  // 56 34 12 gives 0x12345678.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A buffered reader over one file that can look ahead without consuming.
class ByteSource {
 public:
  // Keeps the path by reference and does not own the descriptor; both must outlive the source.
  ByteSource(int fd, const fs::path& path) : fd_(fd), path_(path) {}
  // Makes at least `n` bytes available unless the file ends first; gives how many are.
  std::size_t fill(std::size_t n) {
    while (available() < n && !ended_) {
      if (start_ > 0) {
        // Moves the unread bytes to the front, and the resize below may reallocate, so pointers
        // from data() do not survive a fill that has to read.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
      }
      // Reads at least 64 KiB even for a request of one byte, which keeps the number of system
      // calls low.
      auto want = std::max<std::size_t>(65536, n - available());
      auto old = buffer_.size();
      buffer_.resize(old + want);
      auto got = readSome(fd_, buffer_.data() + old, want, path_);
      buffer_.resize(old + got);
      // Once the end is seen it is remembered, and later calls return what is left without
      // reading.
      if (got == 0) ended_ = true;
    }
    return available();
  }
  std::size_t available() const { return buffer_.size() - start_; }
  unsigned char* data() { return buffer_.data() + start_; }
  void consume(std::size_t n) { start_ += std::min(n, available()); }

 private:
  int fd_;
  const fs::path& path_;
  Bytes buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

using GzipError = GzipStreamDecoder::Error;

// Length of the member header at the front of `bytes`; -1 when more bytes could complete it.
std::ptrdiff_t parseGzipHeaderLength(const unsigned char* bytes, std::size_t size) {
  // A member header has ten fixed bytes, then optional fields announced by the flags. Wrong magic
  // bytes throw at once; a header that is just incomplete gives -1, so the caller can retry with
  // more data.
  if (size < 10) return -1;
  if (bytes[0] != 0x1f || bytes[1] != 0x8b) throw GzipError(GzipError::Kind::invalidHeader);
  auto flags = bytes[3];
  std::size_t length = 10;
  if (flags & 0x04) {
    if (size < 12) return -1;
    // The extra field has its own two-byte length in front: with 06 00 there, the next field
    // starts at 12 + 6 = 18.
    length = 12 + (static_cast<std::size_t>(bytes[10]) | static_cast<std::size_t>(bytes[11]) << 8);
  }
  // Name and comment, in this order, each ending in a zero byte.
  for (unsigned char flag : {0x08, 0x10}) {
    if (!(flags & flag)) continue;
    // The extra field may claim to reach past the buffer; without this test size - length would
    // wrap around and memchr would read out of bounds.
    if (length >= size) return -1;
    auto end = std::memchr(bytes + length, 0, size - length);
    if (!end) return -1;
    length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - bytes) + 1;
  }
  if (flags & 0x02) length += 2;
  if (length >= size) return -1;  // at least one byte must follow the header
  return static_cast<std::ptrdiff_t>(length);
}

struct InflateStream {
  InflateStream() {
    // Negative window bits select raw DEFLATE. The gzip header and trailer are handled by
    // decodeOneMember.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw GzipError(GzipError::Kind::decodeFailed);
  }
  ~InflateStream() { inflateEnd(&z); }
  // Zeroed before the constructor body runs: null allocator members make zlib use its own.
  z_stream z{};
};

// Decodes the member at the front of the source; the source then stands behind its trailer.
void decodeOneMember(ByteSource& source, Hasher& hash, std::int64_t& total, std::int64_t cap, Piece& out) {
  std::size_t window = 1024;
  std::ptrdiff_t headerLength = -1;
  for (;;) {
    auto got = source.fill(window);
    // Parses no more than the window, which doubles from 1 KiB to 1 MiB. A header that is
    // incomplete when the file ends, or still incomplete at 1 MiB, is rejected.
    headerLength = parseGzipHeaderLength(source.data(), std::min(got, window));
    if (headerLength >= 0) break;
    if (got < window || window >= kPiece) throw GzipError(GzipError::Kind::invalidHeader);
    window *= 2;
  }
  source.consume(static_cast<std::size_t>(headerLength));

  InflateStream stream;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (bool ended = false; !ended;) {
    auto got = source.fill(1);
    if (got == 0) throw GzipError(GzipError::Kind::decodeFailed);  // the data is cut short
    // Limits a round to 1 MiB, which also fits zlib's uInt; the rest stays buffered for the next
    // round.
    got = std::min(got, kPiece);
    // Points straight into the source's buffer, so the source must not be filled again until this
    // round has consumed its bytes.
    stream.z.next_in = source.data();
    stream.z.avail_in = static_cast<uInt>(got);
    do {
      stream.z.next_out = out.data();
      stream.z.avail_out = static_cast<uInt>(out.size());
      auto status = inflate(&stream.z, Z_NO_FLUSH);
      // Z_BUF_ERROR means that no progress was possible, not that the data is bad. The outer loop
      // then fetches more input, or fails if there is none.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        throw GzipError(GzipError::Kind::decodeFailed);
      auto produced = out.size() - stream.z.avail_out;
      total += static_cast<std::int64_t>(produced);
      // total runs on across the members of a file, so splitting data into many members does not
      // get around the cap. Exactly cap bytes pass, one more throws, and the test comes before the
      // piece is hashed.
      if (total > cap) throw GzipError(GzipError::Kind::exceedsCap);
      hash.update(out.data(), produced);
      crc = CRC32::update(crc, {out.data(), produced});
      size += produced;
      if (status == Z_STREAM_END) ended = true;
      // Without new output another call with the same input would change nothing; leaving here
      // prevents an endless loop.
      if (status == Z_BUF_ERROR && produced == 0) break;
    } while (!ended && (stream.z.avail_in > 0 || stream.z.avail_out == 0));
    // What inflate left unread belongs to the trailer or to the next member. With 1000 bytes given
    // and 8 left, 992 are consumed and the trailer is next.
    source.consume(got - stream.z.avail_in);
  }
  // The trailer must be there and match what was decoded.
  if (source.fill(8) < 8) throw GzipError(GzipError::Kind::decodeFailed);
  // The trailer holds the length modulo 2^32, hence the cast: 5 GiB (5368709120) is stored as
  // 1073741824.
  if (readLE32(source.data()) != crc || readLE32(source.data() + 4) != static_cast<std::uint32_t>(size))
    throw GzipError(GzipError::Kind::decodeFailed);
  source.consume(8);
  // Behind a member: the end of the file or the next member.
  auto next = source.fill(2);
  // Other data after a member, even one stray byte or zero padding, fails the whole file.
  if (next > 0 && (next < 2 || source.data()[0] != 0x1f || source.data()[1] != 0x8b))
    throw GzipError(GzipError::Kind::decodeFailed);
}

const char* gzipErrorName(GzipError::Kind kind) {
  switch (kind) {
    case GzipError::Kind::invalidHeader: return "invalidHeader";
    case GzipError::Kind::decodeFailed: return "decodeFailed";
    case GzipError::Kind::exceedsCap: return "exceedsCap";
  }
  return "";
}

const char* zstdErrorName(ZstdStreamDecoder::Error::Kind kind) {
  switch (kind) {
    case ZstdStreamDecoder::Error::Kind::decodeFailed: return "decodeFailed";
    case ZstdStreamDecoder::Error::Kind::truncated: return "truncated";
    case ZstdStreamDecoder::Error::Kind::exceedsCap: return "exceedsCap";
  }
  return "";
}

}  // namespace

FileHashing::Result FileHashing::sha256OfFile(const fs::path& path) {
  auto fd = openForReading(path);
  Hasher hash;
  Piece piece(kPiece);
  Result result;
  while (auto n = readSome(fd.get(), piece.data(), piece.size(), path)) {
    hash.update(piece.data(), n);
    // The size is counted from the bytes hashed, not asked of the file system, so digest and size
    // always describe the same data.
    result.size += static_cast<std::int64_t>(n);
  }
  result.digest = hash.hex();
  return result;
}

const std::array<std::uint32_t, 256>& CRC32::table() {
  static const auto entries = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      auto c = i;
      // One step per bit, lowest first. For i = 128, seven shifts leave 1, and the eighth sees the
      // low bit set and gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return entries;
}

// Start with 0 and pass the last result back in to go on over several pieces. The data pointer
// must not be null even for an empty span: zlib answers null with its start value and the running
// checksum would be lost.
std::uint32_t CRC32::update(std::uint32_t crc, std::span<const unsigned char> bytes) {
  // zlib's CRC is the same function, computed several bytes at a time.
  return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

namespace {

// One piece of the input, compressed on its own with the 32 KiB before it as its dictionary,
// so that the pieces' outputs joined are one DEFLATE stream: every piece but the last ends in a
// sync flush (byte-aligned, not final), the last one finishes the stream.
struct DeflateJob {
  Bytes input = Bytes(kPiece);
  std::size_t size = 0;
  Bytes dictionary;
  bool final = false;
  Bytes output;
  // Read and written under the pool's mutex. The other fields need no lock, because a job has one
  // owner at a time: the caller until submit, a worker until done is set, then the caller again
  // after wait.
  bool done = false;
  bool failed = false;
};

void deflatePiece(z_stream& z, DeflateJob& job) {
  // The reset keeps the compressor's memory for the next piece. A dictionary can be set only after
  // it and before the first deflate call.
  if (deflateReset(&z) != Z_OK ||
      (!job.dictionary.empty() &&
       deflateSetDictionary(&z, job.dictionary.data(), static_cast<uInt>(job.dictionary.size())) != Z_OK)) {
    job.failed = true;
    return;
  }
  // The bound is for a stream finished in one call, while a sync flush adds its own marker, so
  // there is some room to spare and the loop below can still grow the buffer.
  job.output.resize(deflateBound(&z, job.size) + 64);
  z.next_in = job.input.data();
  z.avail_in = static_cast<uInt>(job.size);
  std::size_t produced = 0;
  for (;;) {
    if (produced == job.output.size()) job.output.resize(job.output.size() * 2);
    z.next_out = job.output.data() + produced;
    z.avail_out = static_cast<uInt>(job.output.size() - produced);
    auto status = deflate(&z, job.final ? Z_FINISH : Z_SYNC_FLUSH);
    produced = job.output.size() - z.avail_out;
    if (status == Z_STREAM_ERROR) {
      job.failed = true;
      return;
    }
    // The last piece is complete at Z_STREAM_END. For the others, output space left over shows
    // that the flush has been written in full; a full buffer may mean more is pending, so the loop
    // goes round again.
    if (job.final ? status == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  job.output.resize(produced);
}

// Compressor threads over a ring of jobs that the caller fills and empties in order.
class DeflatePool {
 public:
  // Two slots for each thread let workers go on with queued pieces while the caller reads or
  // writes. With 8 threads that is 16 slots, or 16 MiB of input buffers.
  explicit DeflatePool(std::size_t threads) : jobs_(2 * threads) {
    // The threads start in the body because they use the mutex and the queue, which are declared
    // after threads_ and must exist by then.
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Workers leave only when the queue is empty, so jobs already submitted are still compressed
  // before the joins return. This also holds when compressFile throws.
  ~DeflatePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t slots() const { return jobs_.size(); }
  // Sequence numbers wrap around the ring: with 8 slots, piece 9 reuses the slot of piece 1. The
  // caller must have written piece 1 out before it fills the slot again.
  DeflateJob& slot(std::size_t sequence) { return jobs_[sequence % jobs_.size()]; }
  void submit(std::size_t sequence) {
    {
      std::lock_guard lock(mutex_);
      // Clears the flag left by the slot's previous piece; otherwise wait would return before the
      // new one is compressed.
      slot(sequence).done = false;
      queue_.push_back(sequence);
    }
    ready_.notify_one();
  }
  DeflateJob& wait(std::size_t sequence) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return slot(sequence).done; });
    return slot(sequence);
  }

 private:
  void work() {
    z_stream z{};
    // Each worker has its own compressor, set to raw DEFLATE because compressFile writes the gzip
    // header and trailer. If the setup fails, the worker still takes jobs and marks them failed,
    // so wait does not hang.
    bool usable = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      std::size_t sequence;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue after the wait can only mean that the pool is stopping.
        if (queue_.empty()) break;
        sequence = queue_.front();
        queue_.pop_front();
      }
      // Compression runs outside the lock, which is what lets the pieces proceed side by side.
      auto& job = slot(sequence);
      if (usable) deflatePiece(z, job);
      else job.failed = true;
      {
        std::lock_guard lock(mutex_);
        job.done = true;
      }
      finished_.notify_all();
    }
    if (usable) deflateEnd(&z);
  }

  std::vector<DeflateJob> jobs_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_, finished_;
  std::deque<std::size_t> queue_;
  bool stopping_ = false;
};

}  // namespace

GzipStreamEncoder::Result GzipStreamEncoder::compressFile(const fs::path& input, const fs::path& output) {
  // Truncates the output before the input is opened, so the two paths must not name the same file.
  hostservice::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) throw Error();
  auto in = openForReading(input);

  // The header carries no file name and a zero time stamp, so the digest does not depend on when
  // or from which path the file was compressed.
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  Hasher outputHash, inputHash;
  std::int64_t outputSize = 0;
  // All output goes through here, which keeps the digest and the size in step with the bytes in
  // the file.
  auto emit = [&](const unsigned char* data, std::size_t size) {
    writeAll(out.get(), data, size, output);
    outputHash.update(data, size);
    outputSize += static_cast<std::int64_t>(size);
  };
  emit(header, sizeof header);

  // The pieces are compressed side by side; reading, hashing and writing stay on this thread,
  // in order.
  constexpr std::size_t kWindow = 32 << 10;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // thread, and 64 cores into eight.
  DeflatePool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
  Bytes tail;  // the last 32 KiB read
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t submitted = 0, written = 0;
  auto writeNext = [&] {
    // Waits for the oldest unwritten piece even if later ones are ready, since the pieces must be
    // joined in input order.
    auto& job = pool.wait(written++);
    if (job.failed) throw Error();
    emit(job.output.data(), job.output.size());
  };
  for (bool final = false; !final;) {
    // The ring is full, so the slot about to be filled still holds the oldest unwritten piece;
    // that one has to go out first.
    if (submitted - written == pool.slots()) writeNext();
    auto& job = pool.slot(submitted);
    job.size = readFull(in.get(), job.input.data(), job.input.size(), input);
    // A short piece marks the end. A file of exactly 2 MiB gives two full pieces and an empty last
    // one, and an empty file gives a single empty piece; the stream needs that last piece to be
    // finished properly.
    job.final = final = job.size < job.input.size();
    inputHash.update(job.input.data(), job.size);
    crc = CRC32::update(crc, {job.input.data(), job.size});
    size += job.size;
    // Must be copied before tail moves on: the dictionary is what came before this piece, not its
    // own end.
    job.dictionary = tail;
    if (job.size >= kWindow) {
      // For a full piece this keeps bytes 1015808 to 1048575.
      tail.assign(job.input.data() + job.size - kWindow, job.input.data() + job.size);
    } else {
      tail.insert(tail.end(), job.input.data(), job.input.data() + job.size);
      if (tail.size() > kWindow) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(kWindow));
    }
    pool.submit(submitted++);
  }
  while (written < submitted) writeNext();
  unsigned char trailer[8];
  putLE32(trailer, crc);
  putLE32(trailer + 4, static_cast<std::uint32_t>(size));
  emit(trailer, sizeof trailer);
  // The first digest and the size describe the compressed file, the second digest the bytes that
  // were read.
  return {outputHash.hex(), outputSize, inputHash.hex()};
}

GzipStreamDecoder::Error::Error(Kind k) : std::runtime_error(gzipErrorName(k)), kind(k) {}

std::string GzipStreamDecoder::sha256OfDecompressedContent(const fs::path& path, std::int64_t cap) {
  auto fd = openForReading(path);
  ByteSource source(fd.get(), path);
  Hasher hash;
  std::int64_t total = 0;
  Piece out(kDecodedPiece);
  bool decoded = false;
  // A gzip file may hold several members in a row; they are hashed as one continuous content under
  // one cap.
  while (source.fill(1) > 0) {
    decodeOneMember(source, hash, total, cap, out);
    decoded = true;
  }
  // An empty file has no member at all, and is reported as a bad header.
  if (!decoded) throw Error(Error::Kind::invalidHeader);
  return hash.hex();
}

ZstdStreamDecoder::Error::Error(Kind k) : std::runtime_error(zstdErrorName(k)), kind(k) {}

std::string ZstdStreamDecoder::sha256OfDecompressedContent(const fs::path& path, std::int64_t cap) {
  auto fd = openForReading(path);
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) throw Error(Error::Kind::decodeFailed);
  Piece in(kDecodedPiece), out(kDecodedPiece);
  Hasher hash;
  std::int64_t total = 0;
  std::size_t last = 0;
  bool readAny = false;
  while (auto n = readSome(fd.get(), in.data(), in.size(), path)) {
    ZSTD_inBuffer input{in.data(), n, 0};
    // The decoder can hold back output after it has taken the whole input, so the loop ends only
    // when the input is used up and a call produces nothing.
    for (;;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      auto before = input.pos;
      auto result = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(result)) throw Error(Error::Kind::decodeFailed);
      total += static_cast<std::int64_t>(output.pos);
      if (total > cap) throw Error(Error::Kind::exceedsCap);
      hash.update(out.data(), output.pos);
      // A result of 0 means a frame is complete and flushed. Calling again without input asks for
      // the next frame and returns a non-zero hint, so a call that made no progress must not
      // overwrite the value.
      if (input.pos > before || output.pos > 0) last = result;
      if (input.pos == input.size && output.pos == 0) break;
    }
    readAny = true;
  }
  // An empty file and one that stops inside a frame both count as truncated.
  if (!readAny || last != 0) throw Error(Error::Kind::truncated);
  return hash.hex();
}

}  // namespace keelbridge
