#pragma once
// ext4 images on libext2fs: a reader (paths, stat, listings, content, export to tar) and a
// formatter (new image, entries, hard links, removal, tar unpacking).
//
// Images use 4096-byte blocks and neither the 64bit nor the metadata_csum feature. Paths
// inside an image are absolute or relative to its root; symbolic links met while
// resolving stay inside the image ("/.." is "/"). Every failure throws HostError.
// A Reader or Formatter is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace hostservice::ext4 {

inline constexpr int kMaxSymlinks = 40;
// The names ext4 holds for one inode; a directory of more subdirectories than this counts 1
// (dir_nlink).
inline constexpr std::uint32_t kLinkMax = 65000;
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kRootInode = 2;

// File types as the top 4 bits of a mode.
enum class FileType : std::uint16_t {
  fifo = 0x1000,
  characterDevice = 0x2000,
  directory = 0x4000,
  blockDevice = 0x6000,
  regular = 0x8000,
  symbolicLink = 0xA000,
  socket = 0xC000,
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

// The fields of an inode that callers read.
struct Inode {
  std::uint16_t mode = 0;  // type and permission bits
  std::uint32_t uid = 0;   // low and high halves joined
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint32_t atime = 0, mtime = 0, ctime = 0, crtime = 0;  // seconds; crtime 0 = none
  std::uint32_t atimeNanoseconds = 0, mtimeNanoseconds = 0, ctimeNanoseconds = 0,
                crtimeNanoseconds = 0;
  std::uint16_t linksCount = 0;
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 60> block{};  // i_block: inline target of a short symbolic link
  std::uint32_t deviceMajor = 0, deviceMinor = 0;

  FileType type() const { return static_cast<FileType>(mode & 0xF000); }
  bool isDirectory() const { return type() == FileType::directory; }
  bool isRegular() const { return type() == FileType::regular; }
  bool isSymlink() const { return type() == FileType::symbolicLink; }
};

struct Stat {
  std::uint32_t inodeNumber = 0;
  Inode inode;
};

struct DirectoryEntry {
  std::string name;
  std::uint32_t inodeNumber = 0;
  std::optional<FileType> type;  // from the directory entry
};

using ExtendedAttributes = std::map<std::string, std::string>;

// How Reader::exportTree writes a subtree.
struct TreeExportOptions {
  // Leaves out FIFOs and devices (sockets are never written).
  bool skipSpecialFiles = false;
  // A first entry "./": a directory with these attributes.
  struct DotEntry {
    std::uint16_t permissions = 0755;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;
  };
  std::optional<DotEntry> dotEntry;
};

// Reads an image without changing it.
class Reader {
 public:
  // Throws HostError(invalidArgument) when the file is no readable ext4 image,
  // notFound when it does not exist.
  explicit Reader(const std::filesystem::path& image);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Inode number of a path; links in the middle are always followed, the last one only
  // when `followLinks`. Throws notFound for a missing component or a link loop.
  std::uint32_t resolve(std::string_view path, bool followLinks = true,
                        int maxLinks = kMaxSymlinks) const;
  Stat stat(std::string_view path, bool followLinks = true) const;
  Inode inode(std::uint32_t inodeNumber) const;
  bool exists(std::string_view path, bool followLinks = false) const;

  // Entries in directory order; "." and ".." only when asked for.
  std::vector<DirectoryEntry> list(std::string_view path, bool includeDots = false) const;
  std::vector<std::string> listNames(std::string_view path, bool includeDots = false) const;

  // Reads up to `length` bytes at `offset`; returns the count (0 at the end).
  std::size_t read(std::string_view path, std::uint64_t offset, void* buffer,
                   std::size_t length, bool followLinks = false) const;
  // Bytes from `offset` to the end.
  std::string readFrom(std::string_view path, std::uint64_t offset = 0,
                       bool followLinks = false) const;
  // Whole file, links followed.
  std::string readFile(std::string_view path) const { return readFrom(path, 0, true); }
  // Target of a symbolic link (not followed). Throws invalidArgument for other types.
  std::string readLink(std::string_view path) const;
  ExtendedAttributes extendedAttributes(std::string_view path) const;

  // Writes the whole file system (everything below "/", without "/lost+found") as a pax tar
  // with owners, modes, times, extended attributes, links and device numbers. Names are
  // relative ("bin/", "bin/sh"); hard links after the first path are link entries.
  void exportTar(const std::filesystem::path& tarFile) const;
  // Writes the object at `path` (links before the last component followed, the last one
  // not) into a new restricted-pax tar at `tarFile`, streaming: under `name` with everything
  // below it, or, when `name` is empty and the object a directory, its content at the top
  // level. Owners, modes, times, extended attributes and links as exportTar() writes them;
  // "/lost+found" is left out.
  void exportTree(std::string_view path, const std::string& name, const std::filesystem::path& tarFile,
                  const TreeExportOptions& options = {}) const;
  // The same into `fd` (a pipe, say), written in order; the descriptor stays open.
  void exportTree(std::string_view path, const std::string& name, int fd, const TreeExportOptions& options = {}) const;
  // The same through `write`, which takes the tar's blocks in order and gives false to end the
  // export (which then throws).
  using TarSink = std::function<bool(const void* bytes, std::size_t size)>;
  void exportTree(std::string_view path, const std::string& name, const TarSink& write,
                  const TreeExportOptions& options = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Source of a regular file's content: read() fills at most `length` bytes and returns the
// count, 0 at the end, or -1 on failure.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual ssize_t read(void* buffer, std::size_t length) = 0;
};

struct EntryTimes {
  std::optional<Timestamp> access;
  std::optional<Timestamp> modification;
  std::optional<Timestamp> creation;
  std::optional<Timestamp> change;  // defaults to the modification time
};

struct EntryOptions {
  std::uint16_t mode = 0;                  // type and permission bits (0644 | 0x8000, ...)
  std::optional<std::string> linkTarget;   // symbolic links
  EntryTimes times;                        // absent times are "now"
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  ExtendedAttributes extendedAttributes;
  ContentSource* content = nullptr;        // regular files
  std::uint32_t deviceMajor = 0, deviceMinor = 0;
};

struct FormatterOptions {
  std::uint64_t minimumSize = 256 * 1024;  // bytes; rounded up to whole blocks
  std::uint32_t blockSize = kBlockSize;
  bool journal = false;
  std::uint64_t journalBytes = 0;  // 0: mke2fs's choice for the size
  std::uint64_t inodes = 0;        // 0: mke2fs's choice for the size
  // Non-zero: the image grows while it is mounted (see inflateBalloon). Once closed, all its
  // free space but this much is its balloon's.
  std::uint64_t room = 0;
  // With a balloon, beyond its size: the image grows past its file system by resize while it is
  // mounted, up to this many bytes (its growth limit, with descriptors reserved for it).
  std::uint64_t growsTo = 0;
  // Non-zero: content that would leave the image's host less free than this fails (ENOSPC) as
  // it is written, before the host is full.
  std::uint64_t hostFloor = 0;
};

// Bytes of file content written so far.
using UnpackProgress = std::function<void(std::uint64_t bytes)>;

// What the formatter writes, as a number: raised with every change to the images it makes (their
// layout, features or the files an empty one holds). Templates of new images carry it.
inline constexpr int kFormatterVersion = 5;

// Writes a new image. The file system has the size asked for; the image is complete only
// after close().
class Formatter {
 public:
  // Creates or overwrites `image` with an empty file system ("/" and "/lost+found").
  Formatter(const std::filesystem::path& image, FormatterOptions options = {});
  ~Formatter();  // without close() the image is left incomplete
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  // Creates an entry; missing parent directories are made (0755, root). An existing
  // directory at a directory's path only gets the new attributes; any other existing
  // entry is replaced. "/" sets the attributes of the root.
  void create(std::string_view path, const EntryOptions& options);
  // New path for the inode of `existingPath` (the last component not followed).
  void link(std::string_view path, std::string_view existingPath);
  // Removes an entry (directories with their content). With `directoryWhiteout` only the
  // content of the directory goes. A missing path is no error.
  void remove(std::string_view path, bool directoryWhiteout = false);
  bool exists(std::string_view path) const;

  // Unpacks a tar (plain, gzip or zstd) below `destination`. Entry names are normalised
  // ("./a" and "/a" are "a"); a name or hard-link target that leaves the root fails the
  // unpack with invalidArgument. ".wh.<name>" removes <name> and ".wh..wh..opq" empties
  // its directory of what earlier unpacks put there.
  void unpack(const std::filesystem::path& tar, std::string_view destination = "/",
              const UnpackProgress& progress = {});

  // Applies an image layer, a tar (plain, gzip or zstd) read from `layer`, as a container's
  // root takes its layers: every name is resolved inside the image, a symbolic link followed as
  // the container would follow it (an absolute one from "/") and never out of it; ".wh.NAME"
  // removes NAME and ".wh..wh..opq" what earlier layers put below its directory (a marker in
  // what is no directory does nothing). Throws HostError when the layer cannot be read or the
  // image cannot take it, and (invalidArgument) for an entry that cannot be made (a name leading
  // out, a parent that is a file or a link leading nowhere or to a file, a socket, a hard link to
  // a directory, to nothing or to a whiteout) or that the kernel would refuse (a name or link
  // target too long, a hard link past the links ext4 holds); `name` names the layer in messages.
  void applyLayer(ContentSource& layer, std::string_view name = {});

  // Copies the files of the image `from`, as a Reader of it reads them (a stack of layers as the
  // overlay shows them), into this image: the root's attributes and everything below the root but
  // "/lost+found", hard links kept. Names are copied as they are: none is a layer's marker here.
  // However deep the tree, nothing recurses and no level holds a path.
  void copyFrom(const std::filesystem::path& from);

  // Writes out the file system and closes the image.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs mke2fs as `options` ask on `file`, a new (all-zero, sparse) file of `blocks` blocks, so
// inode tables need no zeroing and large images cost little disk; with `content`, the tree
// there is copied in. Throws HostError with mke2fs's output on failure.
void makeFileSystem(const std::filesystem::path& file, const FormatterOptions& options, std::uint64_t blocks,
                    const std::filesystem::path& content = {});

// Normalises a path inside an image to "/a/b" form. ".." never goes above the root when
// `clampAtRoot`; otherwise a path that would leave it gives nullopt.
std::optional<std::string> normalizeImagePath(std::string_view path, bool clampAtRoot = true);

// Images on the host: every block an image's file system can write is allocated in its file,
// so that nothing written back can meet a full host. An image is made with its content and a
// little room, and grows from there while it is mounted (see BalloonRef).

// Room an image has beyond its content when it is made or fitted.
inline constexpr std::uint64_t kImageRoomBytes = 128ull << 20;
// Free space an image's host always keeps for the server's and the daemon's own files.
inline constexpr std::uint64_t kHostFloorBytes = 128ull << 20;

// The size of a new image for `contentBytes` of files: the content, its metadata (inode
// tables, bitmaps, the journal) and the room.
std::uint64_t imageSizeFor(std::uint64_t contentBytes);

// The journal of a large image that holds `contentBytes` of files: a 64th of them, from the least
// the kernel takes to 16 MiB (an empty image's is the least; it holds what a few commits change,
// not what the image may grow to).
inline constexpr std::uint64_t kSmallestJournalBytes = 4ull << 20;
std::uint64_t journalFor(std::uint64_t contentBytes);

// The file system a new growable image starts with where its mounts may resize it: 128 groups,
// whose bitmaps are 1 MiB and whose inode tables are the files it promises; each group it
// grows by later brings 264 KiB of them.
inline constexpr std::uint64_t kResizingSpanBytes = 16ull << 30;

// A Formatter's options for a new image at `image` of up to `contentBytes` of files that is
// fitted (fitImage) once closed: a file system of the host's size (or `limit`), with a balloon
// and a little room, and a journal of the size a fitted image has. One that `resizes` (its
// mounts may grow it by resize) spans at most `span` at first (within what its content needs)
// and grows past that to the same size.
FormatterOptions fittedImageOptions(std::uint64_t contentBytes, const std::filesystem::path& image,
                                    std::uint64_t limit = 0, bool resizes = false,
                                    std::uint64_t span = kResizingSpanBytes);
// The same for a new image that is to replace `replaced` (fitReplacement): within its limit.
FormatterOptions replacementImageOptions(std::uint64_t contentBytes, const std::filesystem::path& image,
                                         const std::filesystem::path& replaced);

// Images that grow while they are mounted. Their file system is as large as the image may
// ever grow, and an inode linked in no directory, its balloon, holds every block of it that the
// host has not allocated: the image file has holes just there, and every other block is
// allocated. The image grows by the host allocating some of the balloon's blocks first (which
// can fail cleanly), which the balloon then gives up to the file system (growBalloon). The
// balloon is named by an extended attribute of the image file. An image without one (made by
// an older version) grows only while it is mounted nowhere (growImage).
struct BalloonRef {
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
};
std::optional<BalloonRef> balloonOf(int fd);
std::optional<BalloonRef> balloonOf(const std::filesystem::path& image);

// The largest file system a growable image gets: its metadata (bitmaps, inode tables) is
// allocated on the host whatever the image holds.
inline constexpr std::uint64_t kLargestSpanBytes = 1ull << 40;
// The file system size of a new growable image at `image`: `limit` when given, else the size
// of the host file system that holds it, within kLargestSpanBytes; never below what
// `contentBytes` of files need.
std::uint64_t spanFor(const std::filesystem::path& image, std::uint64_t contentBytes, std::uint64_t limit = 0);
// Inodes of a growable image with `contentBytes` of files in `entries` entries (0: not known).
std::uint64_t inodesFor(std::uint64_t contentBytes, std::uint64_t entries = 0);

// Gives every free block of an image mounted nowhere, but the first `room` bytes of them, to
// its balloon (made when it has none), names the balloon on the image file and frees those
// blocks on the host. An image with no more than `room` free is left without a balloon.
void inflateBalloon(const std::filesystem::path& image, std::uint64_t room);

// Frees the balloon of an image mounted nowhere: its blocks become free space of the file
// system (holes on the host until they are written) and the image file names no balloon. False,
// with nothing changed, when the image has none.
bool releaseBalloon(const std::filesystem::path& image);

// Copies the allocated ranges of `from` to `to`, in blocks of its own (never a reflink: a shared
// block needs a new one when it is written), with the host service's attributes, through a
// temporary file renamed into place.
void copyImage(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the file system of the file `fd` copies on write (btrfs): an overwrite needs new blocks
// there, unless the file is no-COW and shares none.
bool copiesOnWrite(int fd);

// Creates (or empties) `image` as a sparse file of `bytes` that its host overwrites in place: on
// a host that copies on write (btrfs) it is made no-COW while it is empty. Throws
// HostError(internalError) naming the file system where that cannot be had.
void createImageFile(const std::filesystem::path& image, std::uint64_t bytes);

// Rewrites an image mounted nowhere that its host would copy on write (an older version's image
// on btrfs, or one sharing blocks with another file) as a copy made by copyImage(). Gives
// whether it did; the file at `image` is then a new one.
bool rewriteForOverwritesInPlace(const std::filesystem::path& image);

// Makes `image` an empty growable image up to `limit` (0: the host's size), backed whole on the
// host but for its balloon: a copy of a template in `templates` made once for each size.
void makeEmptyImage(const std::filesystem::path& image, std::uint64_t limit, const std::filesystem::path& templates);

// A container's root in two layers: the image it was made from, mounted read-only and never
// written, below an overlay whose upper and work directories (kUpperDirectory, kWorkDirectory)
// are in the container's own growable image, its upper image. An upper image is labelled
// kUpperLabel, and its file names the image below it (an extended attribute); a Reader of it reads the two as the overlay shows
// them (whiteouts and opaque directories applied).
inline constexpr const char* kUpperLabel = "upper-layer";
inline constexpr const char* kUpperDirectory = "upper";
inline constexpr const char* kWorkDirectory = "work";
// Room a new upper image has: what a root holds on the host beside its image is this and its
// metadata. Above the least free space the growth checks keep (64 MiB, with the 16 MiB ext4 holds
// back for itself), so that it
// does not grow at its first mount.
inline constexpr std::uint64_t kUpperRoomBytes = 96ull << 20;
// Makes `image` a new, empty upper image over `lower` (its top directory with the attributes of
// `lower`'s root), growable as makeEmptyImage's and, like it, a copy of a template in `templates`
// made once for each size; fitImage backs it. One that `resizes` starts small (fittedImageOptions).
void makeUpperImage(const std::filesystem::path& image, const std::filesystem::path& lower,
                    const std::filesystem::path& templates, bool resizes = false);
// The image below the upper image `image`; none for an image that is no upper image.
std::optional<std::filesystem::path> lowerOf(const std::filesystem::path& image);
// `image` and the images below it, the top first, down to one that is no upper image. Throws
// invalidArgument for an upper image that names none, or a stack deeper than kMostStackedLayers.
inline constexpr std::size_t kMostStackedLayers = 16;
std::vector<std::filesystem::path> layerStack(const std::filesystem::path& image);
// The most images an image's snapshot stands in (its own and those below it): a container's
// overlay takes them all as its lower layers.
inline constexpr std::size_t kMostSnapshotLayers = 8;
// Makes `image` an upper image over `lower` for an image's own layers: a sparse file system of
// `bytes` with `inodes` inodes, no journal and no balloon, to be written through an overlay of
// it over `lower`'s stack and then fitted to what it holds (fitLayerImage).
void makeLayerImage(const std::filesystem::path& image, const std::filesystem::path& lower, std::uint64_t bytes,
                    std::uint64_t inodes);
// Shrinks a layer image mounted nowhere to what it holds plus `room`. Its file stays sparse: it is
// never written again, and what no file uses of it (inode tables, free blocks) costs nothing on
// the host.
void fitLayerImage(const std::filesystem::path& image, std::uint64_t room);

// The balloon's blocks: byte ranges of the image file, in order.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::vector<ByteRange> balloonRanges(const std::filesystem::path& image);

// One extent of a file on its host, as FIEMAP maps it (flags: FIEMAP_EXTENT_*).
struct FileExtent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t length = 0;
  std::uint32_t flags = 0;
};
// Calls `each` with the extents of the file `fd` that overlap its bytes [from, from + length),
// in order, until it gives false. False when the host cannot map the file.
bool forEachExtent(int fd, std::uint64_t from, std::uint64_t length, const std::function<bool(const FileExtent&)>& each);
// Bytes of [from, from + length) of the file `fd` that no extent maps: what an allocation of
// that range takes anew (unwritten and delayed extents are the file's already). None when the
// host cannot map the file.
std::optional<std::uint64_t> unmappedBytes(int fd, std::uint64_t from, std::uint64_t length);

// Links the balloon of an image mounted nowhere (or of its device) back out of /lost+found,
// where e2fsck puts an inode that no directory names. False when its file system has no such
// balloon: e2fsck clears one that holds no blocks (it gave them all to the file system).
bool detachBalloon(const std::filesystem::path& image, BalloonRef balloon);
// Takes the name of its balloon off the image file `image`: it grows as one without a balloon.
void unnameBalloon(const std::filesystem::path& image);

// The most an image file may grow to (an extended attribute of the file); none: as much as
// the host has.
void setGrowthLimit(const std::filesystem::path& image, std::uint64_t bytes);
std::optional<std::uint64_t> growthLimitOf(int fd);

// Whether a file system error was seen in an image while it was mounted (an extended attribute
// of the file, kept until a check has repaired it): its next mount checks it even when its
// superblock did not keep the error.
void markErrors(const std::filesystem::path& image, bool errors);
bool errorsMarked(const std::filesystem::path& image);

// mke2fs's extended option (with its leading comma) that keeps room for the group descriptors
// of online growth: for 1 TiB, or twice `blocks` when that is more; none for a tiny file system.
std::string growthReserveOption(std::uint64_t blocks);

// Bytes of the image file that its host has allocated.
std::uint64_t heldOnHost(const std::filesystem::path& image);

// Runs e2fsck -n over an image mounted nowhere: true when it finds nothing to mend but that no
// directory names the balloon. `output` gets what it printed.
bool checkedSound(const std::filesystem::path& image, std::string& output);

// Whether the host has not allocated part of the file outside its balloon (a sparse image).
bool hasHoles(const std::filesystem::path& image);

// Allocates every byte of the file but its balloon's on its file system, sharing none with
// another file (only what a reflinked copy shares is unshared). Throws HostError(internalError)
// naming the host's error (ENOSPC: the host is full) when it cannot, or when the host would copy
// its blocks on write (btrfs without no-COW); the content stays as it was.
void allocateWhole(const std::filesystem::path& image);

// Fits an image mounted nowhere to its content plus `room`: shrunk (resize2fs) when it is larger
// than that by more than `room`, grown as growImage() when it has less free, then allocated
// whole. A file system with recorded errors or an unfinished journal is checked (e2fsck) first.
// An image with a balloon is only allocated whole. Throws as allocateWhole().
void fitImage(const std::filesystem::path& image, std::uint64_t room = kImageRoomBytes);

// Replays the journal of an image mounted nowhere when its superblock says one is left to
// replay (a power cut while it was mounted), so that readers and writers other than the kernel
// see what was committed. Gives whether it replayed; throws HostError(internalError) when
// e2fsck cannot.
bool replayJournal(const std::filesystem::path& image);

// fitImage() for a new image that is to replace `replaced`, which keeps the growth limit of
// the image it replaces.
void fitReplacement(const std::filesystem::path& image, const std::filesystem::path& replaced);

// Grows an image mounted nowhere (allocated whole) with less than three quarters of `room` free
// until it has `room` free, within what its host has beyond kHostFloorBytes: the host allocates
// the step first, then the file system grows (resize2fs). Gives the bytes added; 0 when the host
// has nothing to give, or when the file system has recorded errors or a journal to replay.
std::uint64_t growImage(const std::filesystem::path& image, std::uint64_t room);

// What the superblock of an ext4 image or device says, when it has one.
struct SuperblockSummary {
  std::uint64_t blockCount = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t inodeCount = 0;
  std::uint64_t freeInodes = 0;
  std::uint32_t blockSize = kBlockSize;
  bool errors = false;         // recorded errors, or marked as having them
  std::uint32_t errorCount = 0;
  bool needsRecovery = false;  // a journal not replayed
  std::uint64_t journalBytes = 0;
};
std::optional<SuperblockSummary> readSuperblock(int fd);

// Runs the e2fsprogs tool `name` (mke2fs, e2fsck, ...) with `args`, standard input empty; gives
// its exit status (-1 when it did not exit) and the end of its output. Throws when it cannot run.
int runTool(const std::string& name, const std::vector<std::string>& args, std::string& output);

}  // namespace hostservice::ext4
