// The write side of EXT4Editor: block and inode allocation, file data, inodes, extents and
// directory entries, with the free counts of the descriptors and the superblock kept in step.

#include "Utilities/Volumes/EXT4Editor.hpp"
#include "Utilities/Server/SafePath.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

namespace keelbridge {

namespace {

using Kind = EXT4EditorError::Kind;

// Inode numbers start at 1, so numbers 1 to 10 are bits 0 to 9 of group 0's bitmap.
constexpr std::uint32_t kFirstFreeInode = 11;
// Tells ext4 that the inode's 60-byte block area holds an extent tree. An inode without it, such
// as a short link, keeps other content there.
constexpr std::uint32_t kExtentsFlag = 0x80000;
// Marks a directory that has a hash index. Putting a record in without updating that index would
// leave the two out of step, so findSlot refuses such a directory.
constexpr std::uint32_t kIndexFlag = 0x1000;
// An ext4 extent with a length above 32768 counts as unwritten and reads as zeros, so a longer run
// has to be split.
constexpr std::uint32_t kMaxExtentLength = 32768;
// What fits in the inode's 60-byte area: a 12-byte header and four 12-byte extents, 12 + 4 * 12 =
// 60.
constexpr std::size_t kMaxExtents = 4;
constexpr std::size_t kMaxNameLength = 255;
// The first length that no longer goes into the inode: a 59-byte target is stored there, a 60-byte
// one gets a block.
constexpr std::size_t kShortLinkLimit = 60;

// Bytes a directory record needs: 8 of header plus the name, rounded up to a multiple of 4. A
// 1-byte name takes 12, a 5-byte name 16.
std::uint32_t entryLength(std::size_t nameLength) { return static_cast<std::uint32_t>((nameLength + 8 + 3) / 4 * 4); }

std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// Bit 0 is the lowest bit of byte 0, so i = 10 is bit 2 of byte 1. The index is not checked here:
// callers keep it inside the map.
bool bit(const std::vector<std::uint8_t>& map, std::uint32_t i) { return map[i / 8] & (1u << (i % 8)); }
void setBit(std::vector<std::uint8_t>& map, std::uint32_t i) { map[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }
void clearBit(std::vector<std::uint8_t>& map, std::uint32_t i) {
  map[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
}

// Contiguous runs of the block list, each at most one extent long.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runsOf(const std::vector<std::uint32_t>& blocks) {
  // The order of the list is kept, because it is the order of the file's data. Blocks 100, 101,
  // 102, 200 give (100, 3) and (200, 1).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // start, length
  for (auto b : blocks) {
    // A block joins the last run only when it follows directly on its end. A full run is closed
    // even if the next block is adjacent, so 40000 blocks in a row give runs of 32768 and 7232.
    if (!runs.empty() && runs.back().first + runs.back().second == b && runs.back().second < kMaxExtentLength)
      ++runs.back().second;
    else
      runs.emplace_back(b, 1);
  }
  return runs;
}

// Writes one record into a directory block held in memory. The caller makes sure that
// entryLength(name.size()) bytes fit at the offset and that recordLength reaches exactly to the
// next record or the block's end.
void putEntry(std::vector<std::uint8_t>& block, std::uint32_t offset, std::uint32_t inode, std::uint32_t recordLength,
              std::string_view name, EXT4FileType type) {
  const auto rec = static_cast<std::uint16_t>(recordLength);
  std::memcpy(&block[offset], &inode, 4);
  std::memcpy(&block[offset + 4], &rec, 2);
  block[offset + 6] = static_cast<std::uint8_t>(name.size());
  block[offset + 7] = static_cast<std::uint8_t>(type);
  // Clears the name area with its padding first, so that no bytes of an older entry stay behind a
  // shorter name.
  std::memset(&block[offset + 8], 0, entryLength(name.size()) - 8);
  std::memcpy(&block[offset + 8], name.data(), name.size());
}

}  // namespace

// The table starts at the second block, and descriptor g lies g records into it. at() throws for a
// group that does not exist.
void EXT4Editor::writeGroupDescriptor(std::uint32_t index) {
  writeAt(blockSize() + std::uint64_t{index} * sizeof(EXT4GroupDescriptor), &groupDescriptors_.at(index),
          sizeof(EXT4GroupDescriptor));
}

// The superblock lies at byte 1024 whatever the block size.
void EXT4Editor::writeSuperBlock() { writeAt(1024, &superBlock_, sizeof superBlock_); }

// Takes the lowest free blocks, group by group, so the result is in ascending order but may have
// gaps. Bitmaps and descriptors are written here; the superblock's total is left to
// updateSuperBlockAfterAllocation, which callers run once the allocation has held.
std::vector<std::uint32_t> EXT4Editor::allocateBlocks(std::uint32_t count) {
  std::vector<std::uint32_t> taken;
  if (count == 0) return taken;
  const auto perGroup = superBlock_.blocksPerGroup;
  for (std::uint32_t g = 0; g < groupDescriptors_.size() && taken.size() < count; ++g) {
    auto& gd = groupDescriptors_[g];
    if (gd.freeBlocksCountLow == 0) continue;
    auto map = readBlock(gd.blockBitmapLow);
    if (map.empty()) continue;
    // One bitmap block of 4096 bytes has 32768 bits; a group with fewer blocks must not use the
    // bits after its own.
    const auto limit = std::min<std::uint32_t>(perGroup, static_cast<std::uint32_t>(map.size() * 8));
    // Stopping when the descriptor's count reaches zero keeps it from wrapping below zero if the
    // bitmap shows more free blocks than the descriptor does.
    for (std::uint32_t i = 0; i < limit && taken.size() < count && gd.freeBlocksCountLow > 0; ++i) {
      if (bit(map, i)) continue;
      setBit(map, i);
      // Bit 5 of group 2 with 32768 blocks per group is block 65541. releaseBlocks turns this
      // around with division and remainder.
      taken.push_back(g * perGroup + i);
      --gd.freeBlocksCountLow;
    }
    writeAt(offsetOf(gd.blockBitmapLow), map.data(), map.size());
    writeGroupDescriptor(g);
  }
  if (taken.size() < count) {
    // Hand back what was taken: the image stays as it was.
    releaseBlocks(taken);
    throw EXT4EditorError(Kind::noFreeBlocks);
  }
  return taken;
}

// Undoes allocateBlocks in the bitmaps and descriptors. The superblock is not touched, because its
// total has not been lowered yet when an allocation is handed back.
void EXT4Editor::releaseBlocks(const std::vector<std::uint32_t>& blocks) {
  const auto perGroup = superBlock_.blocksPerGroup;
  for (std::uint32_t g = 0; g < groupDescriptors_.size(); ++g) {
    std::vector<std::uint32_t> mine;
    // Collects this group's blocks as bit numbers, so that its bitmap is read and written once
    // however many blocks it gets back.
    for (auto b : blocks)
      if (b / perGroup == g) mine.push_back(b % perGroup);
    if (mine.empty()) continue;
    auto& gd = groupDescriptors_[g];
    auto map = readBlock(gd.blockBitmapLow);
    for (auto i : mine) {
      // A bit that is already clear is passed over, so a block listed twice raises the free count
      // only once.
      if (i / 8 >= map.size() || !bit(map, i)) continue;
      clearBit(map, i);
      ++gd.freeBlocksCountLow;
    }
    writeAt(offsetOf(gd.blockBitmapLow), map.data(), map.size());
    writeGroupDescriptor(g);
  }
}

// Blocks for file data that fit one inode's four extents; otherwise none are kept.
std::vector<std::uint32_t> EXT4Editor::allocateRuns(std::uint32_t count) {
  // How scattered the free space is shows only once blocks are taken, hence the check afterwards.
  // Blocks 10, 20, 30, 40 and 50 make five runs and are all handed back.
  auto blocks = allocateBlocks(count);
  if (runsOf(blocks).size() > kMaxExtents) {
    releaseBlocks(blocks);
    throw EXT4EditorError(Kind::notImplemented, "data that needs more than 4 extents");
  }
  return blocks;
}

// Marks the first free inode as used and returns its number. The inode's record is not written
// here, and the superblock's total is again left to the caller.
std::uint32_t EXT4Editor::allocateInode() {
  const auto perGroup = superBlock_.inodesPerGroup;
  for (std::uint32_t g = 0; g < groupDescriptors_.size(); ++g) {
    auto& gd = groupDescriptors_[g];
    if (gd.freeInodesCountLow == 0) continue;
    // When the descriptor promises a free inode but the bitmap has none, the search goes on with
    // the next group.
    auto map = readBlock(gd.inodeBitmapLow);
    if (map.empty()) continue;
    const auto limit = std::min<std::uint32_t>(perGroup, static_cast<std::uint32_t>(map.size() * 8));
    for (std::uint32_t i = 0; i < limit; ++i) {
      // The added 1 is there because no inode has number 0. With 8192 inodes per group, bit 0 of
      // group 1 is inode 8193.
      const auto number = g * perGroup + i + 1;
      if (bit(map, i)) continue;
      if (number < kFirstFreeInode) continue;  // reserved inodes are never handed out
      setBit(map, i);
      writeAt(offsetOf(gd.inodeBitmapLow), map.data(), map.size());
      --gd.freeInodesCountLow;
      writeGroupDescriptor(g);
      return number;
    }
  }
  throw EXT4EditorError(Kind::noFreeInodes);
}

// Spreads the data over the blocks in list order, the same order createExtentBlock records. The
// list must be long enough for the data: what does not fit is not written.
void EXT4Editor::writeFileData(std::string_view data, const std::vector<std::uint32_t>& blocks) {
  std::vector<std::uint8_t> buffer(blockSize());
  std::size_t at = 0;
  for (auto block : blocks) {
    const auto n = std::min<std::size_t>(data.size() - at, buffer.size());
    std::memcpy(buffer.data(), data.data() + at, n);
    // Fills the rest of the block with zeros so that nothing from the previous round reaches the
    // disk. 5000 bytes in 4096-byte blocks leave 904 in the second block and 3192 zeros after
    // them.
    std::memset(buffer.data() + n, 0, buffer.size() - n);
    at += n;
    writeAt(offsetOf(block), buffer.data(), buffer.size());
  }
}

// Writes a whole 256-byte slot, the record first and zeros after it, so that attributes of an
// earlier owner of the inode do not come back to life. It is therefore meant for new inodes;
// createDirectory updates the existing parent without it.
void EXT4Editor::writeInode(std::uint32_t number, const EXT4Inode& inode) {
  std::uint8_t slot[256] = {};
  std::memcpy(slot, &inode, sizeof inode);
  writeAt(inodeOffset(number, true), slot, sizeof slot);
}

// Brings the superblock's totals in line with what the allocators took from the descriptors.
void EXT4Editor::updateSuperBlockAfterAllocation(std::uint32_t blocksUsed, std::uint32_t inodesUsed) {
  // The smaller value is subtracted, so the unsigned count stops at zero: 5 used out of 3 free
  // gives 0.
  superBlock_.freeBlocksCountLow -= std::min(blocksUsed, superBlock_.freeBlocksCountLow);
  superBlock_.freeInodesCount -= std::min(inodesUsed, superBlock_.freeInodesCount);
  writeSuperBlock();
}

// Finds where a record for the name could go, without writing anything. Only the directory's last
// block is searched and the directory is not grown, so directoryFull can come up while earlier
// blocks still have gaps.
EXT4Editor::Slot EXT4Editor::findSlot(const EXT4Inode& parent, std::size_t nameLength) {
  if (parent.flags & kIndexFlag) throw EXT4EditorError(Kind::notImplemented, "hash-indexed directories");
  const auto ranges = getExtents(parent);
  if (ranges.empty() || ranges.back().first >= ranges.back().second)
    throw EXT4EditorError(Kind::directoryFull, "Parent directory has no blocks");
  Slot slot;
  // The second number of a range is the block after its end.
  slot.block = ranges.back().second - 1;
  const auto data = readBlock(slot.block);
  if (data.size() < blockSize()) throw EXT4EditorError(Kind::readError, "Failed to read directory block");
  const auto needed = entryLength(nameLength);
  const std::uint32_t size = blockSize();
  std::uint32_t offset = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last;  // offset, record length of the last live entry
  std::uint8_t lastNameLength = 0;
  while (offset + 8 <= size) {
    const auto entry = EntryHeader::at(data, offset);
    // A record length of zero would keep the loop in place, and one past the block's end would
    // lead outside the data. The walk stops there with the live entries found so far.
    if (entry.recordLength == 0 || offset + entry.recordLength > size) break;
    // An unused record is taken over whole with its old length, so the records after it keep their
    // places.
    if (entry.inode == 0 && entry.recordLength >= needed) {
      slot.offset = offset;
      slot.recordLength = entry.recordLength;
      return slot;
    }
    if (entry.inode != 0) {
      last = {offset, entry.recordLength};
      lastNameLength = entry.nameLength;
    }
    offset += entry.recordLength;
  }
  // Nothing in the block is in use, so the new entry gets all of it as a single record.
  if (!last) {
    slot.offset = 0;
    slot.recordLength = size;
    return slot;
  }
  // The last live entry's record usually reaches to the block's end, and the part it does not need
  // can be split off. With ".." at offset 12 and length 4084, its own need is 12, so the new
  // record starts at 24 with length 4072.
  const auto own = entryLength(lastNameLength);
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (last->second < own || last->second - own < needed)
    throw EXT4EditorError(Kind::directoryFull, "No space in directory block for new entry");
  slot.shortenTo = own;
  slot.offset = last->first + own;
  slot.recordLength = last->first + last->second - slot.offset;
  return slot;
}

void EXT4Editor::addDirectoryEntry(std::uint32_t parentInodeNum, std::uint32_t childInodeNum,
                                   std::string_view childName, EXT4FileType fileType) {
  // The slot is looked up afresh from the parent's inode on disk; prepareTarget used its own
  // search only as a check.
  const auto slot = findSlot(readInode(parentInodeNum), childName.size());
  auto data = readBlock(slot.block);
  // The entry being shortened lies directly before the new one. Its length must shrink to where
  // the new record starts, or readers would step over the new entry.
  if (slot.shortenTo) {
    const auto lastOffset = slot.offset - slot.shortenTo;
    const auto rec = static_cast<std::uint16_t>(slot.shortenTo);
    std::memcpy(&data[lastOffset + 4], &rec, 2);
  }
  putEntry(data, slot.offset, childInodeNum, slot.recordLength, childName, fileType);
  // The shortened record and the new one go out in the same block write.
  writeAt(offsetOf(slot.block), data.data(), data.size());
}

void EXT4Editor::writeInitialDirectoryEntries(std::uint32_t dirInodeNum, std::uint32_t parentInodeNum,
                                              std::uint32_t block) {
  std::vector<std::uint8_t> data(blockSize(), 0);
  putEntry(data, 0, dirInodeNum, 12, ".", EXT4FileType::directory);
  // The ".." record takes the rest of the block, as the records together must cover it. findSlot
  // later cuts the first real entry out of this space.
  putEntry(data, 12, parentInodeNum, blockSize() - 12, "..", EXT4FileType::directory);
  writeAt(offsetOf(block), data.data(), data.size());
}

// Builds the inode's block area: a header, then one leaf per run. Without blocks it is all zeros
// and has no header.
std::array<std::uint8_t, 60> EXT4Editor::createExtentBlock(const std::vector<std::uint32_t>& blocks) {
  std::array<std::uint8_t, 60> area{};
  if (blocks.empty()) return area;
  const auto runs = runsOf(blocks);
  if (runs.size() > kMaxExtents) throw EXT4EditorError(Kind::notImplemented, "data that needs more than 4 extents");
  // Extent magic, number of leaves in use, room for four, and depth 0, meaning that the leaves
  // follow directly.
  const std::uint16_t header[4] = {0xF30A, static_cast<std::uint16_t>(runs.size()), 4, 0};
  std::memcpy(area.data(), header, sizeof header);
  // Position in the file, in blocks, where the next run begins. Runs (100, 3) and (200, 1) become
  // leaves at 0 and 3.
  std::uint32_t logical = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto* leaf = area.data() + 12 + i * 12;
    const auto length = static_cast<std::uint16_t>(runs[i].second);
    std::memcpy(leaf, &logical, 4);
    std::memcpy(leaf + 4, &length, 2);
    // Block numbers have 32 bits here; the upper half of the start, at bytes 6 and 7 of the leaf,
    // stays zero.
    std::memcpy(leaf + 8, &runs[i].first, 4);
    logical += runs[i].second;
  }
  return area;
}

// Fills what all new inodes share. Flags, block count and block area stay zero for the caller to
// set.
EXT4Inode EXT4Editor::newInode(std::uint16_t mode, std::uint32_t uid, std::uint32_t gid, std::uint64_t size) {
  EXT4Inode inode{};
  const auto t = now();
  inode.mode = mode;
  // Owner numbers are stored in two 16-bit halves: uid 100000 becomes 34464 in the low field and 1
  // in the high one.
  inode.uid = static_cast<std::uint16_t>(uid);
  inode.uidHigh = static_cast<std::uint16_t>(uid >> 16);
  inode.gid = static_cast<std::uint16_t>(gid);
  inode.gidHigh = static_cast<std::uint16_t>(gid >> 16);
  inode.sizeLow = static_cast<std::uint32_t>(size);
  inode.sizeHigh = static_cast<std::uint32_t>(size >> 32);
  inode.atime = inode.ctime = inode.mtime = inode.crtime = t;
  inode.linksCount = 1;
  // Bytes in use beyond the classic 128-byte inode, which makes the 160-byte record.
  inode.extraIsize = 32;
  return inode;
}

EXT4Inode EXT4Editor::createSymlinkInode(std::string_view target, std::uint32_t uid, std::uint32_t gid) {
  // 0xA1FF is the symbolic link type, 0xA000, with permissions 0777. The extents flag stays off,
  // so the block area is read as the target's text.
  auto inode = newInode(0xA1FF, uid, gid, target.size());
  std::memcpy(inode.block.data(), target.data(), std::min(target.size(), inode.block.size()));
  return inode;
}

EXT4Inode EXT4Editor::createSymlinkInodeWithBlocks(std::string_view target, std::uint32_t uid, std::uint32_t gid,
                                                   const std::vector<std::uint32_t>& blocks) {
  auto inode = newInode(0xA1FF, uid, gid, target.size());
  // blocksLow counts 512-byte units, so one 4096-byte block counts as 8.
  inode.blocksLow = static_cast<std::uint32_t>(blocks.size() * (blockSize() / 512));
  inode.flags = kExtentsFlag;
  inode.block = createExtentBlock(blocks);
  return inode;
}

EXT4Inode EXT4Editor::createDirectoryInode(std::uint16_t mode, std::uint32_t uid, std::uint32_t gid,
                                           const std::vector<std::uint32_t>& blocks, std::uint32_t) {
  // Only the low 12 bits of the given mode are used, and the type is set here: 0755 becomes
  // 0x41ED.
  auto inode = newInode(static_cast<std::uint16_t>((mode & 0x0FFF) | 0x4000), uid, gid, blockSize());
  // One link is the name in the parent, the other the directory's own ".".
  inode.linksCount = 2;
  inode.blocksLow = static_cast<std::uint32_t>(blocks.size() * (blockSize() / 512));
  inode.flags = kExtentsFlag;
  inode.block = createExtentBlock(blocks);
  return inode;
}

// Does the checks the three adding methods share before any of them changes the image. For "a/b"
// the full path is "/a/b", the parent "/a" and the name "b".
EXT4Editor::Target EXT4Editor::prepareTarget(std::string_view path) {
  Target target;
  target.fullPath = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  auto parts = SafePath::components(target.fullPath);
  // The root itself has no name to add and is refused.
  if (parts.empty()) throw EXT4EditorError(Kind::invalidPath, std::string(path));
  target.name = std::string(parts.back());
  if (target.name.size() > kMaxNameLength || target.name == "." || target.name == "..")
    throw EXT4EditorError(Kind::invalidPath, std::string(path));
  parts.pop_back();
  for (const auto part : parts) target.parentPath += "/" + std::string(part);
  if (target.parentPath.empty()) target.parentPath = "/";
  target.parentInode = resolvePathToInode(target.parentPath);
  target.parent = readInode(target.parentInode);
  if ((target.parent.mode & 0xF000) != 0x4000) throw EXT4EditorError(Kind::parentNotDirectory, target.parentPath);
  for (const auto& entry : readDirectoryEntries(target.parentInode))
    if (entry.name == target.name) throw EXT4EditorError(Kind::fileAlreadyExists, target.fullPath);
  // Room for the entry is checked before anything is allocated.
  findSlot(target.parent, target.name.size());
  return target;
}

// The name is added after data and inode are written, so a directory entry does not point at an
// unfilled inode.
void EXT4Editor::addFile(std::string_view path, std::string_view data, std::uint16_t mode, std::uint32_t uid,
                         std::uint32_t gid) {
  const auto target = prepareTarget(path);
  // Rounds up to whole blocks, with one block even for an empty file: 0 bytes give 1, 5000 bytes
  // in 4096-byte blocks give 2.
  const auto count = std::max<std::uint64_t>(1, (data.size() + blockSize() - 1) / blockSize());
  const auto blocks = allocateRuns(static_cast<std::uint32_t>(count));
  const auto number = allocateInode();
  writeFileData(data, blocks);
  auto inode = newInode(static_cast<std::uint16_t>((mode & 0x0FFF) | 0x8000), uid, gid, data.size());
  inode.blocksLow = static_cast<std::uint32_t>(blocks.size() * (blockSize() / 512));
  inode.flags = kExtentsFlag;
  inode.block = createExtentBlock(blocks);
  writeInode(number, inode);
  addDirectoryEntry(target.parentInode, number, target.name, EXT4FileType::regular);
  updateSuperBlockAfterAllocation(static_cast<std::uint32_t>(blocks.size()), 1);
}

void EXT4Editor::addSymlink(std::string_view path, std::string_view target, std::uint32_t uid, std::uint32_t gid) {
  const auto where = prepareTarget(path);
  // With this limit a single block is enough for the longest target, so the branch below can
  // always ask for one.
  if (target.size() > blockSize()) throw EXT4EditorError(Kind::notImplemented, "link targets longer than a block");
  EXT4Inode inode;
  std::uint32_t number = 0;
  if (target.size() < kShortLinkLimit) {
    number = allocateInode();
    inode = createSymlinkInode(target, uid, gid);
    updateSuperBlockAfterAllocation(0, 1);
  } else {
    // One block is one run, so the check in allocateRuns is not needed.
    const auto blocks = allocateBlocks(1);
    number = allocateInode();
    writeFileData(target, blocks);
    inode = createSymlinkInodeWithBlocks(target, uid, gid, blocks);
    updateSuperBlockAfterAllocation(1, 1);
  }
  writeInode(number, inode);
  addDirectoryEntry(where.parentInode, number, where.name, EXT4FileType::symbolicLink);
}

void EXT4Editor::createDirectory(std::string_view path, std::uint16_t mode, std::uint32_t uid, std::uint32_t gid) {
  const auto target = prepareTarget(path);
  const auto blocks = allocateBlocks(1);
  const auto number = allocateInode();
  writeInode(number, createDirectoryInode(mode, uid, gid, blocks, target.parentInode));
  writeInitialDirectoryEntries(number, target.parentInode, blocks.front());
  addDirectoryEntry(target.parentInode, number, target.name, EXT4FileType::directory);
  // Only the 160-byte record: the parent's in-inode attributes after it stay.
  auto parent = target.parent;
  // The new directory's ".." is one more link to the parent.
  ++parent.linksCount;
  writeAt(inodeOffset(target.parentInode, true), &parent, sizeof parent);
  // The group's directory count, which fsck checks against the inode table.
  auto& gd = groupDescriptors_[(number - 1) / superBlock_.inodesPerGroup];
  ++gd.usedDirsCountLow;
  writeGroupDescriptor((number - 1) / superBlock_.inodesPerGroup);
  updateSuperBlockAfterAllocation(1, 1);
}

}  // namespace keelbridge
