#pragma once
// Reading an upload (a tar archive spooled to a file) for the archive service's write side:
// walking its entries under the extraction's rules, planning what it writes, extracting it.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Clients/ClientArchiveService.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"

namespace keelbridge::archive_detail {

namespace fs = std::filesystem;
using Plan = ClientArchiveService::ArchiveEntryPlan;

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// A failure to read the upload: the client's when the bytes are no tar (or a damaged one), the
// server's when the spool itself cannot be read.
[[noreturn]] void uploadUnreadable(struct archive* in, const std::string& what);

ReadArchive openUpload(const fs::path& tarPath);

// Walks the upload entry by entry, refusing names the extraction would refuse: absolute
// names, ".." components, hard links leaving the tree and anything below an earlier link. A
// damaged or cut short archive is refused as a whole.
template <class Visit>
void walkUpload(const fs::path& tarPath, Visit visit) {
  auto in = openUpload(tarPath);
  std::vector<std::string> links;
  std::string last;  // the last entry read whole
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN)
      uploadUnreadable(in.get(), last.empty() ? "the upload is not a tar archive, or is damaged at its start"
                                              : "the tar archive is damaged or cut short after entry " + last);
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!name.empty()) {
      auto relative = ArchiveUtility::relativeEntryName(name);
      if (!relative) throw ClientArchiveError::invalidPath(name);
      for (const auto& link : links)
        if (relative->starts_with(link + "/")) throw ClientArchiveError::invalidPath(name);
      if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = ArchiveUtility::relativeEntryName(hardlink);
        if (!target || target->empty()) throw ClientArchiveError::invalidPath(name);
      } else if (archive_entry_filetype(entry) == AE_IFLNK) {
        links.push_back(*relative);
      }
    }
    visit(entry, name);
    if (archive_read_data_skip(in.get()) < ARCHIVE_WARN)
      uploadUnreadable(in.get(), "the tar archive is damaged or cut short in entry " + name);
    last = name;
  }
}

// The key of a path for comparing entries: normalised, without a trailing "/".
std::string pathKey(const std::string& path);

// Plans the upload for a container written through its guest (or staged): every entry must be a
// directory, a regular file, a symbolic link or a hard link to a regular file earlier in the
// archive, and a path may not be written as two kinds of object.
std::vector<Plan> planUpload(const fs::path& tarPath, const std::string& destination);

// Extracts the upload into a fresh directory with the archive utility's safe rules.
fs::path extractUpload(const fs::path& tarPath, const std::string& prefix);

}  // namespace keelbridge::archive_detail
