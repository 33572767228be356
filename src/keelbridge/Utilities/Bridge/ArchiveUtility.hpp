#pragma once
// Tar helpers shared by file transfer, image load and save, and image build: write a
// directory tree into a tar, extract an archive below a directory, and stream a tar into an
// ext4 image being built. Synchronous and stateless: run them on the blocking pool.
//
// Archive content is untrusted. Extraction never writes outside its destination: absolute
// names, ".." components and entries reached through a symbolic link are refused and named;
// unpacking into an image refuses names and hard-link targets that leave the destination.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::ext4 {
class Formatter;
}

namespace keelbridge {

class ArchiveUtilityError : public std::runtime_error {
 public:
  enum class Kind {
    archiveCreationFailed,   // the writer or reader cannot be set up or opened
    archiveReadFailed,       // reading or extracting fails (truncated, corrupt, empty)
    archiveWriteFailed,      // writing the tree or finishing the archive fails
    rejectedArchiveEntries,  // entries refused by the extraction, by archive name
    invalidPath,             // the source directory or the archive file does not exist
  };

  ArchiveUtilityError(Kind kind, std::string detail = {}, std::vector<std::string> rejected = {});

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::vector<std::string>& rejectedEntries() const noexcept { return rejected_; }

  static std::string_view kindName(Kind kind);

 private:
  Kind kind_;
  std::string detail_;
  std::vector<std::string> rejected_;
};

struct ArchiveUtility {
  // Writes `from` (a directory) into a restricted-pax tar at `tarPath` (replaced when it
  // exists): "./", then every object below in enumeration order with relative names.
  // Symbolic links whose target leaves `from`, and devices, pipes and sockets, are left out.
  static void create(const std::filesystem::path& tarPath, const std::filesystem::path& from);

  // Extracts `tarPath` (any format and compression libarchive reads) below `to`, made when
  // missing. Directories, regular files, hard links inside the tree and symbolic links are
  // written; everything else is refused and reported together at the end.
  static void extract(const std::filesystem::path& tarPath, const std::filesystem::path& to);

  // Streams an uncompressed tar into `formatter` below `destinationPath` (absolute inside the
  // image), one 128 KiB buffer for all content. Devices, pipes and sockets are skipped. A
  // header or content that cannot be read fails the call (archiveReadFailed), so a damaged
  // archive never passes as complete; formatter errors pass through unchanged.
  static void unpack(const std::filesystem::path& tarPath, hostservice::ext4::Formatter& formatter,
                     std::string_view destinationPath);

  // An entry name relative to an extraction root: "./" prefixes, empty and "." components
  // dropped; none for an empty or absolute name and for one with a ".." component. An empty
  // result stands for the root itself.
  static std::optional<std::string> relativeEntryName(std::string_view name);

  // Path inside the image for an entry name below `destinationPath`, normalised; none when
  // the name is empty or leaves the destination.
  static std::optional<std::string> imagePath(std::string_view name, std::string_view destinationPath);
};

}  // namespace keelbridge
