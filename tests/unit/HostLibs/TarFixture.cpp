/*
 * Builds tar archives entry by entry through libarchive, and runs shell commands for the tests.
 * Each entry method fills an archive_entry and hands it to writeEntry, which writes it to the one
 * open archive and frees it, so entries land in the order of the calls, and the calls can be
 * chained. The archive is complete only once it is closed, by finish() or else by the destructor,
 * so finish() must come before the file is read while the writer still lives.
 */
#include "TarFixture.hpp"

#include <archive_entry.h>

#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

namespace hostlibs_test {

TarWriter::TarWriter(const std::filesystem::path& file, Filter filter) : a_(archive_write_new()) {
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them, such as those with xattrs.
  archive_write_set_format_pax_restricted(a_);
  // No time in the gzip header: the same entries give the same blob, whenever they are written.
  if (filter == Filter::gzip) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr);
  }
  if (filter == Filter::zstd) archive_write_add_filter_zstd(a_);
  // Format and filters must be set before the open, which fixes the output pipeline.
  if (archive_write_open_filename(a_, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("open tar");
}

TarWriter::~TarWriter() {
  if (!finished_) archive_write_close(a_);
  archive_write_free(a_);
}

namespace {
void writeEntry(archive* a, archive_entry* e, const std::string& content = {}) {
  // libarchive's codes fall with severity, so a warning still passes here and only a failed or
  // fatal header throws.
  if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
  if (!content.empty()) archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
}
archive_entry* entry(const std::string& name, unsigned mode) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mode(e, mode);
  // A fixed time keeps the archive's bytes repeatable; file() overwrites it with its own mtime.
  archive_entry_set_mtime(e, 1700000000, 0);
  return e;
}
}  // namespace

TarWriter& TarWriter::file(const std::string& name, const std::string& content, unsigned mode, unsigned uid,
                           unsigned gid, std::int64_t mtime, const std::map<std::string, std::string>& xattrs) {
  auto* e = entry(name, 0100000 | mode);
  // The header carries the size and goes out before the data, so the size must be known here.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_uid(e, uid);
  archive_entry_set_gid(e, gid);
  archive_entry_set_mtime(e, mtime, 0);
  // The length is passed along, so a value may hold NUL bytes.
  for (const auto& [k, v] : xattrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
  writeEntry(a_, e, content);
  return *this;
}

TarWriter& TarWriter::dir(const std::string& name, unsigned mode) {
  writeEntry(a_, entry(name, 040000 | mode));
  return *this;
}

TarWriter& TarWriter::symlink(const std::string& name, const std::string& target) {
  auto* e = entry(name, 0120777);
  archive_entry_set_symlink(e, target.c_str());
  writeEntry(a_, e);
  return *this;
}

TarWriter& TarWriter::hardlink(const std::string& name, const std::string& target) {
  auto* e = entry(name, 0100644);
  archive_entry_set_hardlink(e, target.c_str());
  archive_entry_set_size(e, 0);
  writeEntry(a_, e);
  return *this;
}

TarWriter& TarWriter::fifo(const std::string& name) {
  writeEntry(a_, entry(name, 010644));
  return *this;
}

TarWriter& TarWriter::device(const std::string& name, bool block, unsigned major, unsigned minor) {
  // The file type sits above the permission bits: a block device gets 060600, a character device
  // 020600.
  auto* e = entry(name, (block ? 060000 : 020000) | 0600);
  archive_entry_set_rdevmajor(e, major);
  archive_entry_set_rdevminor(e, minor);
  writeEntry(a_, e);
  return *this;
}

void TarWriter::finish() {
  archive_write_close(a_);
  finished_ = true;
}

int run(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = out;
  // A command that exits with 3 gives 3; one killed by a signal gives -1, the same as a failed
  // popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hostlibs_test
