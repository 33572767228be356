/*
 * Wraps the durable helper so that its failures arrive as std::system_error, and reads whole files
 * into strings. The writing and syncing calls each pass one step to translated(), which rethrows a
 * DurableError with its error number and step name; other exceptions pass through unchanged.
 * read() does not use the helper and reports a failed open with errno.
 */
#include "Utilities/Server/AtomicFile.hpp"

#include <hostservice/detail/AtomicFile.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace keelbridge {

namespace fs = std::filesystem;
namespace durable = hostservice::detail;

namespace {

[[noreturn]] void fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The durable helper's failures as std::system_error, which callers here catch.
template <class Step>
void translated(Step step) {
  try {
    step();
  } catch (const durable::DurableError& e) {
    throw std::system_error(e.error(), std::generic_category(), e.step());
  }
}

}  // namespace

void AtomicFile::syncFolder(const fs::path& folder) {
  translated([&] { durable::syncFolder(folder); });
}

void AtomicFile::install(const fs::path& made, const fs::path& path) {
  translated([&] { durable::installFile(made, path); });
}

void AtomicFile::write(const fs::path& path, std::string_view data, mode_t mode, Sync sync) {
  translated([&] { durable::writeFileAtomic(path, data, {.mode = mode, .durable = sync == Sync::durable}); });
}

std::string AtomicFile::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno, "cannot open", path);
  std::ostringstream out;
  // An empty file inserts no characters, which sets failbit on out and not on in, so the result is
  // an empty string.
  out << in.rdbuf();
  if (in.bad()) fail(EIO, "cannot read", path);
  return out.str();
}

}  // namespace keelbridge
