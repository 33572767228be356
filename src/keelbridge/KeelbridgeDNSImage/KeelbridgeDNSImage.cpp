/*
 * Hands out the image archive linked into the program, either as a string or as a file on disk.
 * archiveURL() keeps one private directory per process and writes the archive again on every call;
 * writeArchive() does the same in the caller's directory.
 */
#include "KeelbridgeDNSImage/KeelbridgeDNSImage.hpp"
#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/WorkFiles.hpp"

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

// Takes the reason from errno, so call it right after the failed system call.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A directory only this process's user can enter, made on first use.
fs::path privateDirectory() {
  static std::mutex lock;
  static fs::path directory;
  // Without the lock, two first calls could each make a directory.
  std::lock_guard guard(lock);
  struct stat info{};
  // A directory removed in the meantime is made anew. lstat does not follow links, so a symbolic
  // link in its place does not count.
  if (!directory.empty() && ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return directory;
  auto pattern = (WorkFiles::root() / "keelbridge-dns-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so afterwards pattern holds the real name.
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
  const std::string_view bytes(reinterpret_cast<const char*>(keelbridge_dns_image_bytes()), keelbridge_dns_image_len());
  try {
    // Made again whenever it is needed.
    AtomicFile::write(target, bytes, 0600, AtomicFile::Sync::scratch);
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("cannot write the DNS image archive", target, e.code());
  }
  return target;
}

fs::path archiveURL() { return writeArchive(privateDirectory()); }

}  // namespace keelbridge::KeelbridgeDNSImage
