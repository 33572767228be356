#pragma once
// The formatter's state (internal to hs_ext4).

#include "Image.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>

#include <optional>
#include <set>

struct archive;

namespace hostservice::ext4 {

namespace detail {

// Content of the current entry of a tar being read.
class ArchiveSource : public ContentSource {
 public:
  explicit ArchiveSource(archive* a) : a_(a) {}
  ssize_t read(void* buffer, std::size_t length) override;

 private:
  archive* a_;
};

// A tar entry's name made relative to where it is unpacked ("" for that place itself), or
// nullopt when it would leave it.
std::optional<std::string> entryPath(std::string_view name);

}  // namespace detail

struct Formatter::Impl {
  Impl(const std::filesystem::path& file, const FormatterOptions& options);

  void create(std::string_view path, const EntryOptions& options);
  void link(std::string_view path, std::string_view existingPath);
  void remove(std::string_view path, bool directoryWhiteout);
  // Removes every entry of directory `path` whose full path is not in `keep`.
  void removeChildrenExcept(const std::string& path, const std::set<std::string>& keep);
  bool exists(std::string_view path) const;
  void unpack(const std::filesystem::path& tar, std::string_view destination, const UnpackProgress& progress);
  void applyLayer(ContentSource& layer, std::string_view name);
  void copyFrom(const std::filesystem::path& from);
  // Creates `name` in the directory `parent` as create() does; `shown` names it in errors.
  ext2_ino_t createAt(ext2_ino_t parent, const std::string& name, const EntryOptions& options, const std::string& shown);
  void close();

  detail::Image& img() const {
    if (!image_) throw HostError(ErrorCode::invalidState, "the image is already closed");
    return const_cast<detail::Image&>(*image_);
  }

 private:
  void setAttributes(ext2_ino_t ino, const EntryOptions& options);
  std::uint64_t writeContent(ext2_ino_t ino, ContentSource& source);
  ext2_ino_t newInode(ext2_ino_t parent, const std::string& name, std::uint16_t mode);

  std::filesystem::path file_;
  std::optional<detail::Image> image_;
  std::vector<char> buffer_;
  std::uint64_t contentBytes_ = 0;
  const UnpackProgress* progress_ = nullptr;
  // The image file, to start the write-back of written content early: closing the image syncs
  // it, and then waits only for what is left.
  UniqueFd writeback_;
  std::uint64_t unflushed_ = 0;
  std::uint64_t room_ = 0;     // see FormatterOptions::room
  std::uint64_t growsTo_ = 0;  // see FormatterOptions::growsTo
  std::uint64_t hostFloor_ = 0;  // see FormatterOptions::hostFloor
};

}  // namespace hostservice::ext4
