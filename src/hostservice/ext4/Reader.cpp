/*
 * Answers questions about an image by path: a path is resolved to an inode number, and the tree is
 * then asked about that number. The tree is opened once, when the reader is made, and is kept
 * until the reader goes. Exports resolve their starting point the same way and leave the walk to
 * the tar functions. Errors from the tree reach the caller as they are, except that exists() turns
 * a missing path into false.
 */
#include "Image.hpp"

#include <hostservice/Error.hpp>

namespace hostservice::ext4 {

struct Reader::Impl {
  explicit Impl(const std::filesystem::path& file) : tree(detail::openTree(file)), image(*tree) {}
  // Has to stay declared before `image`: members are initialized in this order, and the reference
  // is bound to what this pointer holds.
  std::unique_ptr<detail::Tree> tree;
  const detail::Tree& image;
};

Reader::Reader(const std::filesystem::path& image) : impl_(std::make_unique<Impl>(image)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
Reader::~Reader() = default;

std::uint32_t Reader::resolve(std::string_view path, bool followLinks, int maxLinks) const {
  return impl_->image.resolve(path, followLinks, maxLinks);
}

Stat Reader::stat(std::string_view path, bool followLinks) const {
  Stat s;
  // One resolution serves both fields, so the number and the inode describe the same object.
  s.inodeNumber = impl_->image.resolve(path, followLinks);
  s.inode = inode(s.inodeNumber);
  return s;
}

Inode Reader::inode(std::uint32_t inodeNumber) const {
  return impl_->image.toInode(impl_->image.readInode(inodeNumber));
}

bool Reader::exists(std::string_view path, bool followLinks) const {
  try {
    impl_->image.resolve(path, followLinks);
    return true;
  } catch (const HostError& e) {
    if (e.code() == ErrorCode::notFound) return false;
    throw;
  }
}

std::vector<DirectoryEntry> Reader::list(std::string_view path, bool includeDots) const {
  // A link at the end of the path is followed, so a link to a directory lists its target.
  return impl_->image.list(impl_->image.resolve(path, true), includeDots);
}

std::vector<std::string> Reader::listNames(std::string_view path, bool includeDots) const {
  std::vector<std::string> names;
  for (auto& e : list(path, includeDots)) names.push_back(std::move(e.name));
  return names;
}

std::size_t Reader::read(std::string_view path, std::uint64_t offset, void* buffer, std::size_t length,
                         bool followLinks) const {
  auto ino = impl_->image.resolve(path, followLinks);
  return impl_->image.read(ino, offset, buffer, length);
}

std::string Reader::readFrom(std::string_view path, std::uint64_t offset, bool followLinks) const {
  auto ino = impl_->image.resolve(path, followLinks);
  auto raw = impl_->image.readInode(ino);
  auto size = EXT2_I_SIZE(&raw);
  // Without this check the unsigned subtraction below would wrap. With a size of 10, offset 4 asks
  // for 6 bytes and offset 10 gives an empty string.
  if (offset >= size) return {};
  std::string out(size - offset, '\0');
  // Cuts the string to what was really read.
  out.resize(impl_->image.read(ino, offset, out.data(), out.size()));
  return out;
}

std::string Reader::readLink(std::string_view path) const {
  // The last link is not followed, or its target would be examined instead of the link.
  auto ino = impl_->image.resolve(path, false);
  auto raw = impl_->image.readInode(ino);
  if ((raw.i_mode & 0xF000) != 0xA000)
    throw HostError(ErrorCode::invalidArgument, "not a symbolic link: " + std::string(path));
  return impl_->image.readLink(ino, raw);
}

ExtendedAttributes Reader::extendedAttributes(std::string_view path) const {
  return impl_->image.xattrs(impl_->image.resolve(path, false));
}

void Reader::exportTar(const std::filesystem::path& tarFile) const { detail::exportTar(impl_->image, tarFile); }

void Reader::exportTree(std::string_view path, const std::string& name, const std::filesystem::path& tarFile,
                        const TreeExportOptions& options) const {
  // A symbolic link named by the path is exported as a link, not as what it points to.
  detail::exportTree(impl_->image, impl_->image.resolve(path, false), name, tarFile, options);
}

void Reader::exportTree(std::string_view path, const std::string& name, int fd, const TreeExportOptions& options) const {
  detail::exportTree(impl_->image, impl_->image.resolve(path, false), name, fd, options);
}

void Reader::exportTree(std::string_view path, const std::string& name, const TarSink& write,
                        const TreeExportOptions& options) const {
  detail::exportTree(impl_->image, impl_->image.resolve(path, false), name, write, options);
}

}  // namespace hostservice::ext4
