/*
 * Opens an ext4 image and answers lookups in it directly from the on-disk records. The constructor
 * reads the superblock, refuses layouts the arithmetic cannot handle, then caches the group
 * descriptors; that order matters, because the later steps divide by and scale with superblock
 * fields. A path lookup starts at the root inode and, for each component, goes from inode number
 * to table offset, to extents, to directory blocks, to a matching name. Reads and writes go
 * through positioned I/O on one descriptor, so no file offset is shared between calls.
 */
#include "Utilities/Volumes/EXT4Editor.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Server/SafePath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

namespace keelbridge {

namespace {

constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr std::uint32_t kRootInode = 2;
constexpr std::uint32_t kInodeSlot = 256;

constexpr std::uint32_t kIncompat64Bit = 0x80;
constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;

bool validUTF8(std::string_view s) {
  // Only the validity flag matters here; the converted text is thrown away.
  bool valid = false;
  toValidUtf8(s, &valid);
  return valid;
}

}  // namespace

EXT4EditorError::EXT4EditorError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

std::string EXT4EditorError::describe(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::fileNotFound: return "File not found: " + payload;
    case Kind::parentNotFound: return "Parent directory not found: " + payload;
    case Kind::parentNotDirectory: return "Parent is not a directory: " + payload;
    case Kind::fileAlreadyExists: return "File already exists: " + payload;
    case Kind::directoryFull: return "Directory is full: " + payload;
    case Kind::writeError: return "Write error: " + payload;
    case Kind::readError: return "Read error: " + payload;
    case Kind::invalidPath: return "Invalid path: " + payload;
    case Kind::notImplemented: return "Not implemented: " + payload;
    case Kind::invalidSuperBlock: return "Invalid superblock";
    case Kind::invalidMagic: return "Invalid magic number";
    case Kind::noFreeBlocks: return "No free blocks available";
    case Kind::noFreeInodes: return "No free inodes available";
  }
  return "Unknown error";
}

EXT4Editor::EXT4Editor(const std::filesystem::path& devicePath) : devicePath_(devicePath.string()) {
  using Kind = EXT4EditorError::Kind;
  struct stat st {};
  if (::stat(devicePath_.c_str(), &st) != 0) throw EXT4EditorError(Kind::fileNotFound, devicePath_);
  handle_.reset(::open(devicePath_.c_str(), O_RDWR | O_CLOEXEC));
  if (!handle_) throw EXT4EditorError(Kind::fileNotFound, devicePath_);
  // A failure below closes the file with handle_.
  if (readAt(1024, &superBlock_, sizeof superBlock_) < sizeof superBlock_)
    throw EXT4EditorError(Kind::readError, "Failed to read superblock");
  if (superBlock_.magic != kMagic) throw EXT4EditorError(Kind::invalidMagic);
  // Must come before the descriptors are loaded: groupCount divides by blocksPerGroup, which is
  // known to be nonzero only after this check.
  checkSupported();
  loadGroupDescriptors();
}

// Refuses what the arithmetic or the writers cannot handle, before anything is read from it.
void EXT4Editor::checkSupported() const {
  using Kind = EXT4EditorError::Kind;
  const auto& sb = superBlock_;
  // The sum is taken in 64 bits so that the rounding-up addition in groupCount cannot wrap in 32
  // bits. The shift limit of 6 caps a block at 1024 << 6 = 65536 bytes.
  if (sb.blocksPerGroup == 0 || sb.inodesPerGroup == 0 || sb.logBlockSize > 6 ||
      std::uint64_t{sb.blocksCountLow} + sb.blocksPerGroup > 0xFFFFFFFFull)
    throw EXT4EditorError(Kind::invalidSuperBlock);
  // From 2048 bytes up, the superblock at byte 1024 lies inside block 0, so the descriptor table
  // starts at block 1. loadGroupDescriptors relies on this when it reads at offset blockSize().
  if (sb.logBlockSize < 1 || sb.firstDataBlock != 0)
    throw EXT4EditorError(Kind::notImplemented, "block sizes below 2048 bytes");
  // Descriptors may be larger than 32 bytes with this feature, which would break reading the table
  // as a packed array.
  if (sb.featureIncompat & kIncompat64Bit)
    throw EXT4EditorError(Kind::notImplemented, "64-bit group descriptors");
  if (sb.featureRoCompat & (kRoCompatMetadataCsum | kRoCompatGdtCsum))
    throw EXT4EditorError(Kind::notImplemented, "metadata checksums");
  if (sb.revisionLevel > 0 && sb.inodeSize != kInodeSlot)
    throw EXT4EditorError(Kind::notImplemented, "inode size " + std::to_string(sb.inodeSize));
}

std::uint32_t EXT4Editor::groupCount() const {
  // Rounds up so that a short last group counts: 40000 blocks at 32768 per group give 2.
  return (superBlock_.blocksCountLow + superBlock_.blocksPerGroup - 1) / superBlock_.blocksPerGroup;
}

// Repeats partial and interrupted reads and stops early only at end of file. A result below length
// therefore means the image ended, and callers compare the two; I/O errors throw instead.
std::size_t EXT4Editor::readAt(std::uint64_t offset, void* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    auto n = ::pread(handle_.get(), static_cast<char*>(buffer) + done, length - done,
                     static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + devicePath_);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void EXT4Editor::writeAt(std::uint64_t offset, const void* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    auto n = ::pwrite(handle_.get(), static_cast<const char*>(buffer) + done, length - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is reported as EIO, since retrying it could loop forever.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "write " + devicePath_);
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> EXT4Editor::readBlock(std::uint32_t block) {
  std::vector<std::uint8_t> data(blockSize());
  // A block that runs past the end of the image comes back shorter, or empty, so users must bound
  // themselves by data.size(), not blockSize().
  data.resize(readAt(offsetOf(block), data.data(), data.size()));
  return data;
}

void EXT4Editor::loadGroupDescriptors() {
  groupDescriptors_.clear();
  const auto count = groupCount();
  groupDescriptors_.resize(count);
  const std::size_t bytes = std::size_t{count} * sizeof(EXT4GroupDescriptor);
  if (readAt(blockSize(), groupDescriptors_.data(), bytes) < bytes) {
    groupDescriptors_.clear();
    throw EXT4EditorError(EXT4EditorError::Kind::readError, "Failed to read group descriptor");
  }
}

bool EXT4Editor::exists(std::string_view path) {
  try {
    resolvePathToInode("/" + std::string(path));
    return true;
  } catch (...) {
    return false;
  }
}

void EXT4Editor::sync() {
  if (::fsync(handle_.get()) != 0) throw std::system_error(errno, std::generic_category(), "sync " + devicePath_);
}

// Walks down from the root one component at a time; a path without components yields the root
// inode.
std::uint32_t EXT4Editor::resolvePathToInode(std::string_view path) {
  std::uint32_t current = kRootInode;
  for (const auto part : SafePath::components(path)) {
    // Dot components that reach this point are passed over, not looked up: a, .., b resolves like
    // a, b.
    if (part == "." || part == "..") continue;
    // Zero can stand for "no match" because readDirectoryEntries drops entries whose inode is 0.
    std::uint32_t next = 0;
    for (const auto& entry : readDirectoryEntries(current))
      if (entry.name == part) {
        next = entry.inode;
        break;
      }
    if (next == 0) throw EXT4EditorError(EXT4EditorError::Kind::parentNotFound, std::string(path));
    current = next;
  }
  return current;
}

std::uint64_t EXT4Editor::inodeOffset(std::uint32_t number, bool forWrite) const {
  using Kind = EXT4EditorError::Kind;
  // Inode numbers start at 1. Zero is mapped to an out-of-range group so the check below rejects
  // it before number - 1 can wrap. With 8192 inodes per group, inode 8193 is index 0 of group 1.
  const auto group = number == 0 ? groupDescriptors_.size() : (number - 1) / superBlock_.inodesPerGroup;
  if (group >= groupDescriptors_.size())
    throw EXT4EditorError(forWrite ? Kind::writeError : Kind::readError, "Invalid inode group");
  const auto index = (number - 1) % superBlock_.inodesPerGroup;
  return offsetOf(groupDescriptors_[group].inodeTableLow) + std::uint64_t{index} * kInodeSlot;
}

EXT4Inode EXT4Editor::readInode(std::uint32_t number) {
  EXT4Inode inode{};
  if (readAt(inodeOffset(number, false), &inode, sizeof inode) < sizeof inode)
    throw EXT4EditorError(EXT4EditorError::Kind::readError, "Failed to read inode " + std::to_string(number));
  return inode;
}

// Decodes extents held in the inode itself. Another magic, a deeper tree or no entries gives an
// empty list, so a directory like that reads as having no entries rather than failing.
std::vector<EXT4Editor::BlockRange> EXT4Editor::getExtents(const EXT4Inode& inode) {
  std::uint16_t header[4];
  std::memcpy(header, inode.block.data(), sizeof header);
  const auto [magic, entries, max, depth] = std::tuple{header[0], header[1], header[2], header[3]};
  (void)max;
  std::vector<BlockRange> ranges;
  if (magic != kExtentMagic || depth != 0 || entries < 1) return ranges;
  // The 60-byte area holds a 12-byte header and four 12-byte leaves, so a larger entry count must
  // not be followed past the fourth.
  for (int i = 0; i < std::min<int>(entries, 4); ++i) {
    const auto* leaf = inode.block.data() + 12 + i * 12;
    std::uint16_t length = 0;
    std::uint32_t start = 0;
    std::memcpy(&length, leaf + 4, 2);
    std::memcpy(&start, leaf + 8, 4);
    // Half-open: start 500 with length 3 covers blocks 500, 501 and 502.
    ranges.emplace_back(start, start + length);
  }
  return ranges;
}

EXT4Editor::EntryHeader EXT4Editor::EntryHeader::at(const std::vector<std::uint8_t>& block, std::size_t offset) {
  EntryHeader header;
  // Copied bytewise because the offset comes from record lengths on disk and need not be aligned.
  std::memcpy(&header.inode, &block[offset], 4);
  std::memcpy(&header.recordLength, &block[offset + 4], 2);
  header.nameLength = block[offset + 6];
  header.fileType = block[offset + 7];
  return header;
}

std::vector<EXT4Editor::DirectoryEntry> EXT4Editor::readDirectoryEntries(std::uint32_t inodeNum) {
  std::vector<DirectoryEntry> entries;
  for (const auto& [first, end] : getExtents(readInode(inodeNum))) {
    for (auto block = first; block < end; ++block) {
      const auto data = readBlock(block);
      std::size_t offset = 0;
      while (offset + 8 <= data.size()) {
        const auto entry = EntryHeader::at(data, offset);
        // A zero length would leave the offset in place and loop forever, so the rest of this
        // block is given up.
        if (entry.recordLength == 0) break;
        // A free slot (inode 0) only covers its own record; entries after it still count.
        if (entry.inode != 0 && offset + 8 + entry.nameLength <= data.size()) {
          std::string name(reinterpret_cast<const char*>(&data[offset + 8]), entry.nameLength);
          // Names that are not valid UTF-8 are left out of the listing, so path lookup cannot find
          // them either.
          if (validUTF8(name)) entries.push_back({std::move(name), entry.inode, entry.fileType});
        }
        offset += entry.recordLength;
      }
    }
  }
  return entries;
}

}  // namespace keelbridge
