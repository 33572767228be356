// The layer coders against the gzip and zstd tools, both ways, and on corrupt input.
#include <gtest/gtest.h>

#include <hostservice/oci/Digest.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "../Core/TestSupport.hpp"
#include "TransferTestSupport.hpp"
#include "Utilities/Transfer/LayerCoders.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;

using test::readAll;
using test::put;

// The digest comes as "sha256:<hex>"; the coders return bare hex, so the 7 characters of the
// prefix are dropped.
std::string hexOf(const std::string& bytes) { return hostservice::oci::sha256Digest(bytes).substr(7); }

// Compressible text with some noise, `size` bytes.
std::string content(std::size_t size, unsigned seed = 1) {
  // The C++ standard fixes the output of mt19937 for a given seed, so the same size and seed give
  // the same bytes in each run.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) s += (rng() % 4 == 0) ? static_cast<char>(rng()) : "layer-data "[s.size() % 11];
  s.resize(size);
  return s;
}

// ASSERT_EQ needs a function that returns void and leaves only this function on failure. The
// calling test goes on, with the failure recorded.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// 2^40 bytes, far above what these tests unpack, so the cap matters only where a test passes its
// own.
constexpr std::int64_t kNoCap = std::int64_t{1} << 40;

class LayerCoders : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir.path() / name; }
  std::string gzipDigest(const std::string& name, std::int64_t cap = kNoCap) const {
    return GzipStreamDecoder::sha256OfDecompressedContent(at(name), cap);
  }
  std::string zstdDigest(const std::string& name, std::int64_t cap = kNoCap) const {
    return ZstdStreamDecoder::sha256OfDecompressedContent(at(name), cap);
  }
  test::TempDir dir;
};

TEST_F(LayerCoders, FileHashingReadsToTheEnd) {
  // The sizes cover an empty file, one of exactly 1 MiB and one that ends 3 bytes past 2 MiB, so a
  // short last read has to be counted too.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 21) + 3}) {
    auto bytes = content(size);
    put(at("f"), bytes);
    auto result = FileHashing::sha256OfFile(at("f"));
    EXPECT_EQ(result.digest, hexOf(bytes));
    EXPECT_EQ(result.size, static_cast<std::int64_t>(size));
  }
  EXPECT_THROW(FileHashing::sha256OfFile(at("missing")), std::system_error);
}

TEST_F(LayerCoders, CrcMatchesTheReferenceTable) {
  auto bytes = content(5000);
  // The plain bytewise CRC starts with all bits set and is inverted at the end. update takes and
  // returns finished values, so it starts from 0 and its result can be passed on.
  std::uint32_t reference = 0xFFFFFFFF;
  for (unsigned char b : bytes) reference = CRC32::table()[(reference ^ b) & 0xFF] ^ (reference >> 8);
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Splitting after 17 bytes checks that chained calls give the CRC of the joined data, and it
  // starts the second call at an odd offset.
  auto split = CRC32::update(CRC32::update(0, {data, 17}), {data + 17, bytes.size() - 17});
  EXPECT_EQ(split, reference ^ 0xFFFFFFFF);
}

TEST_F(LayerCoders, GzipWriterOutputReadsBackWithTheTool) {
  // A random block repeated: most matches reach back across the writer's piece boundaries.
  std::string block = content(20000, 5), repeated;
  for (auto& c : block) c = static_cast<char>(c * 131 + 7);
  while (repeated.size() < (std::size_t{5} << 20) + 3) repeated += block;
  // The repeated text grows in whole blocks of 20000 bytes, so it ends at 263 blocks or 5260000
  // bytes, not at the loop's limit. The last size stands for it and selects it below.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{3} << 20) + 11, repeated.size()}) {
    SCOPED_TRACE(size);
    auto bytes = size == repeated.size() ? repeated : content(size, static_cast<unsigned>(size));
    put(at("in"), bytes);
    put(at("out.gz"), "stale bytes that must go");
    auto result = GzipStreamEncoder::compressFile(at("in"), at("out.gz"));
    // The writer reports both digests and the size itself. They are compared with the input and
    // with a fresh reading of the file, then the gzip tool and the decoder each unpack it.
    EXPECT_EQ(result.uncompressedDigest, hexOf(bytes));
    auto file = FileHashing::sha256OfFile(at("out.gz"));
    EXPECT_EQ(result.digest, file.digest);
    EXPECT_EQ(result.size, file.size);
    sh("gzip -t " + at("out.gz").string() + " && gzip -dc " + at("out.gz").string() + " > " + at("back").string());
    EXPECT_EQ(readAll(at("back")), bytes);
    EXPECT_EQ(gzipDigest("out.gz"), hexOf(bytes));
    if (size == repeated.size()) {
      // A block is 20000 bytes and DEFLATE can reach back 32768, so each copy can refer to the one
      // before it. The output must stay below 1052000 bytes, a fifth of the input.
      EXPECT_LT(result.size, static_cast<std::int64_t>(size / 5));
    }
  }
  EXPECT_THROW(GzipStreamEncoder::compressFile(at("in"), at("no/such/dir.gz")), GzipStreamEncoder::Error);
}

TEST_F(LayerCoders, ReadersMatchTheToolsOutput) {
  auto first = content(3 << 20, 7), second = content(1000, 8);
  put(at("a"), first);
  put(at("b"), second);
  // Named members (FNAME), two members joined, and multi-frame zstd.
  sh("cd " + dir.str() + " && gzip -k a && gzip -k b && cat a.gz b.gz > ab.gz && zstd -q a b && cat a.zst b.zst > ab.zst");
  EXPECT_EQ(gzipDigest("a.gz"), hexOf(first));
  EXPECT_EQ(gzipDigest("ab.gz"), hexOf(first + second));
  EXPECT_EQ(zstdDigest("a.zst"), hexOf(first));
  EXPECT_EQ(zstdDigest("ab.zst"), hexOf(first + second));

  // The cap counts all members together; exactly the cap is accepted.
  auto total = static_cast<std::int64_t>(first.size() + second.size());
  // The total is 3145728 + 1000 = 3146728 bytes.
  EXPECT_EQ(gzipDigest("ab.gz", total), hexOf(first + second));
  EXPECT_EQ(zstdDigest("ab.zst", total), hexOf(first + second));
  // One byte less than the total is still more than either member holds, so only a sum carried
  // across members or frames can exceed it.
  EXPECT_THROW(gzipDigest("ab.gz", total - 1), GzipStreamDecoder::Error);
  EXPECT_THROW(zstdDigest("ab.zst", total - 1), ZstdStreamDecoder::Error);
}

TEST_F(LayerCoders, GzipHeaderWithEveryOptionalField) {
  auto body = content(2000);
  put(at("plain"), body);
  sh("gzip -c " + at("plain").string() + " > " + at("p.gz").string());
  auto gz = readAll(at("p.gz"));
  // Rebuild the header with FEXTRA, FNAME, FCOMMENT and FHCRC around the same DEFLATE data.
  auto flags = static_cast<unsigned char>(gz[3]);
  std::size_t start = 10;
  // The fixed part of a gzip header is 10 bytes. If flag 0x08 is set, a file name ending in NUL
  // follows, and the DEFLATE data starts right after that NUL.
  if (flags & 0x08) start = gz.find('\0', 10) + 1;
  std::string header = gz.substr(0, 10);
  // 0x1e is 0x02 + 0x04 + 0x08 + 0x10, the flags for header CRC, extra field, name and comment.
  header[3] = 0x1e;
  // The extra field is a two-byte length, low byte first, and then that many bytes: 3 and "xyz".
  // The explicit length 5 keeps the NUL in the literal. The two letters at the end fill the place
  // of the header CRC.
  header += std::string("\x03\x00xyz", 5) + "name" + '\0' + "comment" + '\0' + "cc";
  put(at("full.gz"), header + gz.substr(start));
  EXPECT_EQ(gzipDigest("full.gz"), hexOf(body));
  // 10 fixed bytes, 5 of the extra field and the 4 letters of "name" make 19, so the input ends
  // just before the name's NUL.
  put(at("unterminated.gz"), header.substr(0, 19));
  try {
    gzipDigest("unterminated.gz");
    FAIL();
  } catch (const GzipStreamDecoder::Error& e) {
    EXPECT_EQ(e.kind, GzipStreamDecoder::Error::Kind::invalidHeader);
  }
}

TEST_F(LayerCoders, CorruptInputFails) {
  using GK = GzipStreamDecoder::Error::Kind;
  using ZK = ZstdStreamDecoder::Error::Kind;
  auto body = content(300000, 3);
  put(at("x"), body);
  sh("cd " + dir.str() + " && gzip -kn x && zstd -q x");
  auto gz = readAll(at("x.gz")), zst = readAll(at("x.zst"));
  // Takes the string by value and changes one bit, so the good file stays intact for the next
  // case.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };
  struct GzipCase {
    const char* name;
    std::string bytes;
    GK kind;
  };
  // The last 8 bytes of a gzip member are the CRC and then the size, four bytes each, which is
  // where the two flips land. Input that ends before any compressed data counts as a bad header.
  // Once a member has been read, leftover bytes count as a decoding failure, even the single byte
  // that could begin another member.
  const std::vector<GzipCase> gzipCases = {
      {"empty", "", GK::invalidHeader},
      {"header only", gz.substr(0, 10), GK::invalidHeader},
      {"bad magic", flip(gz, 0), GK::invalidHeader},
      {"cut in data", gz.substr(0, gz.size() / 2), GK::decodeFailed},
      {"cut in trailer", gz.substr(0, gz.size() - 3), GK::decodeFailed},
      {"wrong crc", flip(gz, gz.size() - 8), GK::decodeFailed},
      {"wrong size", flip(gz, gz.size() - 1), GK::decodeFailed},
      {"garbage behind", gz + "junk", GK::decodeFailed},
      {"one byte behind", gz + "\x1f", GK::decodeFailed},
  };
  for (const auto& c : gzipCases) {
    SCOPED_TRACE(c.name);
    put(at("c.gz"), c.bytes);
    try {
      gzipDigest("c.gz");
      ADD_FAILURE() << "accepted";
    } catch (const GzipStreamDecoder::Error& e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
    }
  }
  struct ZstdCase {
    const char* name;
    std::string bytes;
    ZK kind;
  };
  // Input that ends too early, the empty file included, is reported as truncated. Bytes that do
  // not form a frame, at the start or after a complete one, are a decoding failure.
  const std::vector<ZstdCase> zstdCases = {
      {"empty", "", ZK::truncated},
      {"cut", zst.substr(0, zst.size() / 2), ZK::truncated},
      {"gzip given", gz, ZK::decodeFailed},
      {"garbage behind", zst + "junk", ZK::decodeFailed},
  };
  for (const auto& c : zstdCases) {
    SCOPED_TRACE(c.name);
    put(at("c.zst"), c.bytes);
    try {
      zstdDigest("c.zst");
      ADD_FAILURE() << "accepted";
    } catch (const ZstdStreamDecoder::Error& e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
    }
  }
}

}  // namespace
}  // namespace keelbridge
