#include "KeelbridgeDNSImage/KeelbridgeDNSImage.hpp"
#include "Utilities/WorkFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

extern "C" {
extern const unsigned char keelbridge_dns_image_data[];
extern const std::uint32_t keelbridge_dns_image_size;

const unsigned char* keelbridge_dns_image_bytes() { return keelbridge_dns_image_data; }
std::uint32_t keelbridge_dns_image_len() { return keelbridge_dns_image_size; }
}

namespace keelbridge::KeelbridgeDNSImage {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A directory only this process's user can enter, made on first use.
fs::path privateDirectory() {
  static std::mutex lock;
  static fs::path directory;
  std::lock_guard guard(lock);
  struct stat info{};
  if (!directory.empty() && ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return directory;
  auto pattern = (WorkFiles::root() / "keelbridge-dns-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot create a directory for the DNS image", pattern);
  directory = pattern;
  return directory;
}

}  // namespace

std::string archiveData() {
  return std::string(reinterpret_cast<const char*>(keelbridge_dns_image_bytes()), keelbridge_dns_image_len());
}

fs::path writeArchive(const fs::path& directory) {
  const auto target = directory / archiveFileName;
  auto aside = (directory / (std::string(archiveFileName) + ".XXXXXX")).string();
  int fd = ::mkostemp(aside.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot write the DNS image archive", aside);
  const auto* data = keelbridge_dns_image_bytes();
  std::size_t left = keelbridge_dns_image_len();
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(aside.c_str());
      errno = saved;
      fail("cannot write the DNS image archive", aside);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(aside.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(aside.c_str());
    errno = saved;
    fail("cannot write the DNS image archive", target);
  }
  return target;
}

fs::path archiveURL() { return writeArchive(privateDirectory()); }

}  // namespace keelbridge::KeelbridgeDNSImage
