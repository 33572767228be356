/*
 * Turns a spooled tar upload into either a list of planned writes or an extracted directory.
 * planUpload runs through walkUpload, which opens the archive with openUpload and checks names
 * before its visitor sees an entry, so the planning code deals with kinds, owners and links.
 * Failures split in uploadUnreadable between a bad archive and a spool that could not be read.
 */
#include "Clients/ArchiveUpload.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "Clients/ArchiveServiceInternal.hpp"
#include "Utilities/Server/WorkFiles.hpp"

namespace keelbridge::archive_detail {

namespace {

const char* kindName(Plan::Kind kind) {
  switch (kind) {
    case Plan::Kind::directory: return "directory";
    case Plan::Kind::symlink: return "symbolic link";
    default: return "file";
  }
}

}  // namespace

void uploadUnreadable(struct archive* in, const std::string& what) {
  const int code = archive_errno(in);
  const char* text = archive_error_string(in);
  // These codes point at the host or the spool file; other codes are put down to the archive's
  // bytes and reported with the caller's text.
  if (code == EIO || code == ENOMEM || code == ENOENT || code == EACCES)
    throw ArchiveUtilityError(ArchiveUtilityError::Kind::archiveReadFailed, text ? text : "unknown archive error");
  throw ClientArchiveError::invalidArchive(what);
}

ReadArchive openUpload(const fs::path& tarPath) {
  ReadArchive in(archive_read_new(), archive_read_free);
  // No decompression filter is enabled, so a gzip-compressed upload is not recognised as a tar.
  archive_read_support_filter_none(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  // Lets a zero-byte upload count as an archive without entries, which plans nothing, instead of
  // an error.
  archive_read_support_format_empty(in.get());
  if (archive_read_open_filename(in.get(), tarPath.c_str(), 1 << 20) != ARCHIVE_OK)
    uploadUnreadable(in.get(), "the upload is not a tar archive");
  return in;
}

std::string pathKey(const std::string& path) {
  // "/srv//a/./b/" becomes "/srv/a/b"; the length test below keeps the root as "/".
  auto key = fs::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::vector<Plan> planUpload(const fs::path& tarPath, const std::string& destination) {
  std::vector<Plan> plans;
  std::unordered_map<std::string, Plan::Kind> kinds;  // by path key
  walkUpload(tarPath, [&](struct archive_entry* entry, const std::string& name) {
    if (name.empty()) return;
    auto guestPath = ClientArchiveService::guestPathOf(name, destination);
    // An entry that maps to the destination itself gets no plan, so its mode and owner are not
    // applied.
    if (guestPath == destination) return;
    Plan plan;
    plan.relativePath = name.starts_with("./") ? name.substr(2) : name;
    plan.guestPath = std::move(guestPath);
    plan.mode = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 0xFFF;
    const auto uid = archive_entry_uid(entry), gid = archive_entry_gid(entry);
    // Checked before the narrowing casts: an owner of 4294967296 would otherwise wrap to 0, which
    // is root.
    constexpr std::int64_t idLimit = std::numeric_limits<std::uint32_t>::max();
    if (uid < 0 || gid < 0 || uid > idLimit || gid > idLimit)
      throw ClientArchiveError::invalidArchive("the owner of " + name + " is out of range");
    plan.uid = static_cast<std::uint32_t>(uid);
    plan.gid = static_cast<std::uint32_t>(gid);
    auto type = archive_entry_filetype(entry);
    // The target goes through the same mapping and key as entry names, so it matches what kinds
    // holds. Looking it up before this entry is added means a link cannot satisfy itself. The plan
    // then counts as a plain file, so later hard links may point at it.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = kinds.find(pathKey(ClientArchiveService::guestPathOf(hardlink, destination)));
      if (target == kinds.end() || target->second != Plan::Kind::file)
        throw ClientArchiveError::invalidArchive("hard link " + name + " points at " + hardlink +
                                                 ", which is not a regular file earlier in the archive");
      type = AE_IFREG;
    }
    if (type == AE_IFDIR) {
      plan.kind = Plan::Kind::directory;
    } else if (type == AE_IFREG) {
      plan.kind = Plan::Kind::file;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target) return;
      plan.kind = Plan::Kind::symlink;
      plan.linkTarget = target;
    } else {
      throw ClientArchiveError::invalidArchive(
          "unsupported archive entry type for copy into a running container: " + name);
    }
    // try_emplace keeps the first kind seen. A path repeated with the same kind passes, and both
    // plans stay in archive order.
    auto [known, fresh] = kinds.try_emplace(pathKey(plan.guestPath), plan.kind);
    if (!fresh && known->second != plan.kind)
      throw ClientArchiveError::invalidArchive(name + " appears in the archive both as a " + kindName(known->second) +
                                               " and as a " + kindName(plan.kind));
    plans.push_back(std::move(plan));
  });
  return plans;
}

fs::path extractUpload(const fs::path& tarPath, const std::string& prefix) {
  auto directory = WorkFiles::root() / (prefix + newUUID(true));
  fs::create_directories(directory);
  try {
    ArchiveUtility::extract(tarPath, directory);
  } catch (...) {
    // A failed extraction leaves no partial tree; after success the caller owns the directory and
    // has to remove it.
    removeQuietly(directory);
    throw;
  }
  return directory;
}

}  // namespace keelbridge::archive_detail
