/*
 * Drives libarchive's writer from a new handle to a closed file, so a test gets an archive on disk
 * from just a path, a member name and the member's bytes.
 */
#pragma once
// Archives for the build tests: a tar of one file, compressed as asked.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>

#include "Utilities/Bridge/BuildContextUtility.hpp"

namespace keelbridge::test {

inline void writeTar(const std::filesystem::path& path, const std::string& name, const std::string& content,
                     BuildContextUtility::Compression compression = BuildContextUtility::Compression::none) {
  using Compression = BuildContextUtility::Compression;
  auto* a = archive_write_new();
  switch (compression) {
    case Compression::gzip: archive_write_add_filter_gzip(a); break;
    case Compression::bzip2: archive_write_add_filter_bzip2(a); break;
    case Compression::xz: archive_write_add_filter_xz(a); break;
    case Compression::zstd: archive_write_add_filter_zstd(a); break;
    case Compression::none: break;
  }
  // Restricted pax keeps to plain ustar headers unless an entry needs an extension.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  auto* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The header goes out before the data and states its length, so the size must be set first;
  // "abc" gives 3.
  archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, entry);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace keelbridge::test
