#pragma once
// Reads and edits an ext4 image file in place, without mounting it: superblock and group
// descriptors, inodes, directory listings and path resolution, and the writers that add a
// regular file, a symbolic link or a directory under an existing directory.
//
// Handled subset: block sizes of 2048 bytes and more, 32-byte group descriptors, 256-byte
// inodes, block numbers below 2^32, directories of at most four extents in the inode, no
// hash-indexed directories. Images with 64-bit descriptors, metadata or descriptor
// checksums, or superblock values the arithmetic cannot work with are refused at opening.
//
// Concurrency: one caller at a time per editor, and no other writer on the same image.

#include <hostservice/UniqueFd.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelbridge {

static_assert(std::endian::native == std::endian::little, "on-disk records are read in place");

// The first 104 bytes of the superblock (at byte 1024 of the image).
struct EXT4SuperBlock {
  std::uint32_t inodesCount;
  std::uint32_t blocksCountLow;
  std::uint32_t rootBlocksCountLow;
  std::uint32_t freeBlocksCountLow;
  std::uint32_t freeInodesCount;
  std::uint32_t firstDataBlock;
  std::uint32_t logBlockSize;
  std::uint32_t logClusterSize;
  std::uint32_t blocksPerGroup;
  std::uint32_t clustersPerGroup;
  std::uint32_t inodesPerGroup;
  std::uint32_t mtime;
  std::uint32_t wtime;
  std::uint16_t mountCount;
  std::uint16_t maxMountCount;
  std::uint16_t magic;
  std::uint16_t state;
  std::uint16_t errors;
  std::uint16_t minorRevisionLevel;
  std::uint32_t lastCheck;
  std::uint32_t checkInterval;
  std::uint32_t creatorOS;
  std::uint32_t revisionLevel;
  std::uint16_t defaultReservedUid;
  std::uint16_t defaultReservedGid;
  std::uint32_t firstInode;
  std::uint16_t inodeSize;
  std::uint16_t blockGroupNr;
  std::uint32_t featureCompat;
  std::uint32_t featureIncompat;
  std::uint32_t featureRoCompat;
};

// The 32-byte block group descriptor.
struct EXT4GroupDescriptor {
  std::uint32_t blockBitmapLow;
  std::uint32_t inodeBitmapLow;
  std::uint32_t inodeTableLow;
  std::uint16_t freeBlocksCountLow;
  std::uint16_t freeInodesCountLow;
  std::uint16_t usedDirsCountLow;
  std::uint16_t flags;
  std::uint32_t excludeBitmapLow;
  std::uint16_t blockBitmapCsumLow;
  std::uint16_t inodeBitmapCsumLow;
  std::uint16_t itableUnusedLow;
  std::uint16_t checksum;
};

// The first 160 bytes of an inode.
struct EXT4Inode {
  std::uint16_t mode;
  std::uint16_t uid;
  std::uint32_t sizeLow;
  std::uint32_t atime;
  std::uint32_t ctime;
  std::uint32_t mtime;
  std::uint32_t dtime;
  std::uint16_t gid;
  std::uint16_t linksCount;
  std::uint32_t blocksLow;
  std::uint32_t flags;
  std::uint32_t osd1;
  std::array<std::uint8_t, 60> block;
  std::uint32_t generation;
  std::uint32_t fileACLLow;
  std::uint32_t sizeHigh;
  std::uint32_t obsoleteFragmentAddress;
  std::uint16_t blocksHigh;
  std::uint16_t fileACLHigh;
  std::uint16_t uidHigh;
  std::uint16_t gidHigh;
  std::uint16_t checksumLow;
  std::uint16_t reserved;
  std::uint16_t extraIsize;
  std::uint16_t checksumHigh;
  std::uint32_t ctimeExtra;
  std::uint32_t mtimeExtra;
  std::uint32_t atimeExtra;
  std::uint32_t crtime;
  std::uint32_t crtimeExtra;
  std::uint32_t versionHigh;
  std::uint32_t projid;
};

// Natural alignment leaves no padding: the records are the on-disk layouts.
static_assert(sizeof(EXT4SuperBlock) == 104);
static_assert(sizeof(EXT4GroupDescriptor) == 32);
static_assert(sizeof(EXT4Inode) == 160);

enum class EXT4FileType : std::uint8_t { regular = 1, directory = 2, symbolicLink = 7 };

class EXT4EditorError : public std::runtime_error {
 public:
  enum class Kind {
    fileNotFound,
    parentNotFound,
    parentNotDirectory,
    fileAlreadyExists,
    directoryFull,
    writeError,
    readError,
    invalidPath,
    notImplemented,
    invalidSuperBlock,
    invalidMagic,
    noFreeBlocks,
    noFreeInodes,
  };

  EXT4EditorError(Kind kind, std::string payload = {});
  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }

  static std::string describe(Kind kind, const std::string& payload);

 private:
  Kind kind_;
  std::string payload_;
};

class EXT4Editor {
 public:
  struct DirectoryEntry {
    std::string name;
    std::uint32_t inode = 0;
    std::uint8_t fileType = 0;
  };
  // Blocks [first, end).
  using BlockRange = std::pair<std::uint32_t, std::uint32_t>;

  // Opens the image for reading and writing and loads the superblock and the descriptors.
  explicit EXT4Editor(const std::filesystem::path& devicePath);

  // True when the path (leading "/" optional) resolves.
  bool exists(std::string_view path);
  // Flushes the image file to storage.
  void sync();

  // Writers: add an entry under an existing directory.
  void addFile(std::string_view path, std::string_view data, std::uint16_t mode, std::uint32_t uid,
               std::uint32_t gid);
  void addSymlink(std::string_view path, std::string_view target, std::uint32_t uid, std::uint32_t gid);
  void createDirectory(std::string_view path, std::uint16_t mode, std::uint32_t uid, std::uint32_t gid);

  // Reading.
  std::uint32_t resolvePathToInode(std::string_view path);
  EXT4Inode readInode(std::uint32_t number);
  std::vector<DirectoryEntry> readDirectoryEntries(std::uint32_t inodeNum);
  static std::vector<BlockRange> getExtents(const EXT4Inode& inode);

  const EXT4SuperBlock& superBlock() const { return superBlock_; }
  const std::vector<EXT4GroupDescriptor>& groupDescriptors() const { return groupDescriptors_; }
  std::uint32_t blockSize() const { return 1024u << superBlock_.logBlockSize; }
  const std::string& devicePath() const { return devicePath_; }

  // Inner steps of the writers.
  std::vector<std::uint32_t> allocateBlocks(std::uint32_t count);
  std::uint32_t allocateInode();
  void writeFileData(std::string_view data, const std::vector<std::uint32_t>& blocks);
  void writeInode(std::uint32_t number, const EXT4Inode& inode);
  void addDirectoryEntry(std::uint32_t parentInodeNum, std::uint32_t childInodeNum, std::string_view childName,
                         EXT4FileType fileType);
  void updateSuperBlockAfterAllocation(std::uint32_t blocksUsed, std::uint32_t inodesUsed);
  void writeGroupDescriptor(std::uint32_t index);
  void writeInitialDirectoryEntries(std::uint32_t dirInodeNum, std::uint32_t parentInodeNum, std::uint32_t block);
  // Extent area over the blocks: one leaf per contiguous run (at most four runs).
  static std::array<std::uint8_t, 60> createExtentBlock(const std::vector<std::uint32_t>& blocks);
  EXT4Inode createSymlinkInode(std::string_view target, std::uint32_t uid, std::uint32_t gid);
  EXT4Inode createSymlinkInodeWithBlocks(std::string_view target, std::uint32_t uid, std::uint32_t gid,
                                         const std::vector<std::uint32_t>& blocks);
  EXT4Inode createDirectoryInode(std::uint16_t mode, std::uint32_t uid, std::uint32_t gid,
                                 const std::vector<std::uint32_t>& blocks, std::uint32_t parentInodeNum);

 private:
  struct Target {
    std::string fullPath;
    std::string name;
    std::string parentPath;
    std::uint32_t parentInode = 0;
    EXT4Inode parent{};
  };
  // The fixed part of a directory entry at `offset` of a block (8 bytes must remain).
  struct EntryHeader {
    std::uint32_t inode = 0;
    std::uint16_t recordLength = 0;
    std::uint8_t nameLength = 0;
    std::uint8_t fileType = 0;
    static EntryHeader at(const std::vector<std::uint8_t>& block, std::size_t offset);
  };
  struct Slot {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t recordLength = 0;
    // A live entry to shorten to this length first; 0: none.
    std::uint32_t shortenTo = 0;
  };

  void loadGroupDescriptors();
  void checkSupported() const;
  std::uint32_t groupCount() const;
  std::uint64_t offsetOf(std::uint32_t block) const { return std::uint64_t{block} * blockSize(); }
  std::uint64_t inodeOffset(std::uint32_t number, bool forWrite) const;
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t length);
  void writeAt(std::uint64_t offset, const void* buffer, std::size_t length);
  std::vector<std::uint8_t> readBlock(std::uint32_t block);
  void writeSuperBlock();

  Target prepareTarget(std::string_view path);
  // Where a new entry of `nameLength` bytes goes in the parent's last block.
  Slot findSlot(const EXT4Inode& parent, std::size_t nameLength);
  std::vector<std::uint32_t> allocateRuns(std::uint32_t count);
  void releaseBlocks(const std::vector<std::uint32_t>& blocks);
  EXT4Inode newInode(std::uint16_t mode, std::uint32_t uid, std::uint32_t gid, std::uint64_t size);

  hostservice::UniqueFd handle_;
  std::string devicePath_;
  EXT4SuperBlock superBlock_{};
  std::vector<EXT4GroupDescriptor> groupDescriptors_;
};

}  // namespace keelbridge
