/*
 * Keeps files copied into a not yet started container in a staging folder per container, beside a
 * JSON manifest that lists them, and keeps remembered auto-remove flags in memory and in one JSON
 * file. Staging installs a copy and then records it; the manifest is read back to list or mount
 * the files, and forgetting drops entries together with their copies. configure() has to run
 * first: until then staging does nothing and flags live in memory only. Operations on the store
 * take its one non-recursive mutex, directly or through another public method, while the helpers
 * ending in Locked expect it to be held already.
 */
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/SafePath.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace keelbridge {

namespace fs = std::filesystem;
using Json = nlohmann::json;

PreStartInjectionError PreStartInjectionError::unreadableManifest(const std::string& containerId,
                                                                  const std::string& cause) {
  return {Kind::unreadableManifest, "Staged files for container " + containerId + " could not be read: " + cause};
}

PreStartInjectionError PreStartInjectionError::unrecordedCreateOptions(const std::string& cause) {
  return {Kind::unrecordedCreateOptions, "Container create options could not be recorded: " + cause};
}

PreStartInjectionError PreStartInjectionError::unsafePath(const std::string& path) {
  return {Kind::unsafePath, "Path '" + path + "' cannot be staged: it must stay inside the container's staging folder"};
}

PreStartInjectionError PreStartInjectionError::notWritten(const std::string& containerId, const std::string& cause) {
  return {Kind::notWritten, "Files copied into container " + containerId +
                                " before its first start could not be written into it: " + cause};
}

namespace {

// A manifest names its files relative to its folder, so that it stays right when the folder
// moves; manifests of older versions name them absolutely.
std::vector<StagedFile> decodeManifest(const std::string& text, const fs::path& folder) {
  auto doc = Json::parse(text);
  if (!doc.is_array()) throw std::runtime_error("the manifest is not a JSON array");
  std::vector<StagedFile> files;
  for (const auto& item : doc) {
    // One malformed entry rejects the whole manifest, so a caller never works with a partial list.
    if (!item.is_object()) throw std::runtime_error("a manifest entry is not an object");
    auto guest = item.find("guestPath");
    auto host = item.find("hostPath");
    if (guest == item.end() || !guest->is_string()) throw std::runtime_error("missing key 'guestPath'");
    if (host == item.end() || !host->is_string()) throw std::runtime_error("missing key 'hostPath'");
    fs::path hostPath = host->get<std::string>();
    StagedFile file{guest->get<std::string>(), (hostPath.is_relative() ? folder / hostPath : hostPath).string()};
    // Manifests written before owners were kept have none: root.
    file.uid = item.value("uid", std::uint32_t{0});
    // The default covers only a missing key: a uid or gid that is present with a non-numeric type
    // makes value() throw, which pendingLocked reports as unreadableManifest.
    file.gid = item.value("gid", std::uint32_t{0});
    files.push_back(std::move(file));
  }
  return files;
}

// `path` relative to `folder` when it lies beneath it.
std::optional<std::string> beneath(const fs::path& folder, const std::string& path) {
  // The trailing slash keeps a sibling with the same beginning out: folder "/s/ab" does not match
  // "/s/abc/files/x". The size check also rules out the bare folder, so the result is never empty.
  const auto prefix = folder.string() + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return std::nullopt;
}

// Inverse of decodeManifest. With folder "/s/abc", the host path "/s/abc/files/etc/hosts" is
// stored as "files/etc/hosts"; a path outside the folder is stored unchanged.
std::string encodeManifest(const std::vector<StagedFile>& files, const fs::path& folder) {
  Json doc = Json::array();
  for (const auto& f : files)
    doc.push_back({{"guestPath", f.guestPath}, {"hostPath", beneath(folder, f.hostPath).value_or(f.hostPath)}, {"uid", f.uid}, {"gid", f.gid}});
  return doc.dump();
}

// Fills a local map and returns it only when every value is a boolean, so a bad file cannot leave
// configure() with half of its flags.
std::map<std::string, bool> decodeFlags(const std::string& text) {
  auto doc = Json::parse(text);
  if (!doc.is_object()) throw std::runtime_error("the create options are not a JSON object");
  std::map<std::string, bool> flags;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_boolean()) throw std::runtime_error("the create option of '" + key + "' is not a boolean");
    flags[key] = value.get<bool>();
  }
  return flags;
}

// Best-effort removal: errors are dropped, and a path that does not exist is not an error.
void removeAllQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

PreStartInjectionStore& PreStartInjectionStore::shared() {
  static PreStartInjectionStore store;
  return store;
}

void PreStartInjectionStore::configure(const fs::path& storageDirectory, std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(mu_);
  // Made absolute so that a later change of working directory does not move the store, and so that
  // host paths built from it have the prefix beneath() compares.
  stagingRoot_ = fs::absolute(storageDirectory / stagingFolderName);
  autoRemoveURL_ = fs::absolute(storageDirectory / createOptionsFileName);
  std::error_code ec;
  if (!fs::exists(*autoRemoveURL_, ec)) return;
  try {
    // The assignment happens only after reading and decoding succeed; on a throw the flags already
    // in memory stay as they were.
    autoRemove_ = decodeFlags(AtomicFile::read(*autoRemoveURL_));
  } catch (const std::exception& e) {
    if (logger) logger->error("Recorded container create options are unusable: {}", e.what());
  }
}

// Call with mu_ held and after changing autoRemove_: the file is rewritten from the whole map.
// Before configure() there is no file to write, so the change stays in memory and nothing is
// thrown.
void PreStartInjectionStore::persistFlagsLocked() const {
  if (!autoRemoveURL_) return;
  try {
    Json doc = Json::object();
    for (const auto& [id, flag] : autoRemove_) doc[id] = flag;
    AtomicFile::write(*autoRemoveURL_, doc.dump());
  } catch (const std::exception& e) {
    throw PreStartInjectionError::unrecordedCreateOptions(e.what());
  }
}

void PreStartInjectionStore::rememberCreateOptions(const std::string& containerId, bool autoRemove) {
  std::lock_guard lock(mu_);
  autoRemove_[containerId] = autoRemove;
  persistFlagsLocked();
}

std::optional<bool> PreStartInjectionStore::autoRemove(const std::string& containerId) const {
  std::lock_guard lock(mu_);
  if (auto it = autoRemove_.find(containerId); it != autoRemove_.end()) return it->second;
  return std::nullopt;
}

// Takes no lock itself, because autoRemove() locks mu_ and a second lock on the same thread would
// deadlock.
hostservice::ContainerCreateOptions PreStartInjectionStore::createOptions(const std::string& containerId) const {
  hostservice::ContainerCreateOptions options;
  options.autoRemove = autoRemove(containerId).value_or(false);
  return options;
}

// None has two causes, no configure() yet or an ID that SafePath refuses; stage() and move() test
// stagingRoot_ first to tell them apart and throw only for the second.
std::optional<fs::path> PreStartInjectionStore::containerFolder(const std::string& containerId) const {
  if (!stagingRoot_) return std::nullopt;
  return SafePath::child(*stagingRoot_, containerId);
}

// Call with mu_ held. A missing manifest means nothing is staged, whereas one that exists but
// cannot be read or decoded throws, so callers that rewrite the manifest do not overwrite it with
// a shorter list.
std::vector<StagedFile> PreStartInjectionStore::pendingLocked(const std::string& containerId) const {
  auto folder = containerFolder(containerId);
  if (!folder) return {};
  auto manifest = *folder / "manifest.json";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return {};
  try {
    return decodeManifest(AtomicFile::read(manifest), *folder);
  } catch (const std::exception& e) {
    throw PreStartInjectionError::unreadableManifest(containerId, e.what());
  }
}

std::vector<StagedFile> PreStartInjectionStore::pending(const std::string& containerId) const {
  std::lock_guard lock(mu_);
  return pendingLocked(containerId);
}

// Relies on pending() for the lock, so it must not lock mu_ itself. The list is a private copy,
// which is why its strings can be moved out.
std::vector<hostservice::Filesystem> PreStartInjectionStore::mounts(const std::string& containerId) const {
  std::vector<hostservice::Filesystem> out;
  for (auto& f : pending(containerId)) {
    hostservice::Filesystem mount;
    mount.type = "virtiofs";
    mount.source = std::move(f.hostPath);
    mount.destination = std::move(f.guestPath);
    out.push_back(std::move(mount));
  }
  return out;
}

void PreStartInjectionStore::writeManifest(const fs::path& folder, const std::vector<StagedFile>& files) const {
  AtomicFile::write(folder / "manifest.json", encodeManifest(files, folder));
}

void PreStartInjectionStore::stage(const std::string& containerId, const std::string& guestPath,
                                   const fs::path& source, std::uint32_t mode, std::uint32_t uid,
                                   std::uint32_t gid) {
  std::lock_guard lock(mu_);
  if (!stagingRoot_) return;
  auto folder = containerFolder(containerId);
  if (!folder) throw PreStartInjectionError::unsafePath(containerId);
  auto relative = SafePath::relativeGuestPath(guestPath);
  if (!relative) throw PreStartInjectionError::unsafePath(guestPath);
  // The staging root and the container folder must be real directories, not links elsewhere.
  auto filesRoot = SafePath::contained(*stagingRoot_, fs::path(containerId) / "files");
  if (!filesRoot) throw PreStartInjectionError::unsafePath(containerId);
  // Resolved against the files folder, not just the staging root, so a guest path cannot reach the
  // manifest beside it. For example "/etc/hosts" becomes <root>/<ID>/files/etc/hosts.
  auto target = SafePath::contained(*filesRoot, *relative);
  if (!target) throw PreStartInjectionError::unsafePath(guestPath);

  fs::create_directories(target->parent_path());
  // A parent created just now may have raced with a link; check the finished path again.
  if (!SafePath::contained(*stagingRoot_, fs::path(containerId) / "files" / *relative))
    throw PreStartInjectionError::unsafePath(guestPath);

  // The random suffix keeps the temporary name apart from staged files, and being a sibling of the
  // target keeps it in the same folder for the install.
  auto temp = *target;
  temp += ".incoming-" + boost::to_upper_copy(boost::uuids::to_string(boost::uuids::random_generator()()));
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
  try {
    // Set-ID and sticky bits stay, as on the other ways into a container: the copy is the
    // server user's own, in the host service's data directory that only that user enters.
    fs::permissions(temp, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace);
    // Runs after the mode is set, so the file does not appear under its final name with other
    // permissions. A mode of 0100755 has been cut to 0755 by then, while 04755 keeps its set-ID
    // bit.
    AtomicFile::install(temp, *target);
  } catch (...) {
    // The error_code overload keeps a failed cleanup from replacing the exception being rethrown.
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }

  // The manifest is updated only once the copy is in place, so a failed copy or install adds no
  // entry for it.
  auto files = pendingLocked(containerId);
  std::erase_if(files, [&](const StagedFile& f) { return f.guestPath == guestPath; });
  files.push_back({guestPath, target->string(), uid, gid});
  writeManifest(*folder, files);
}

void PreStartInjectionStore::move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (stagingRoot_) {
    auto oldFolder = containerFolder(from);
    auto newFolder = containerFolder(to);
    if (!oldFolder) throw PreStartInjectionError::unsafePath(from);
    if (!newFolder) throw PreStartInjectionError::unsafePath(to);
    std::error_code ec;
    if (fs::exists(*oldFolder, ec)) {
      // The manifest names every file beneath the folder before the folder moves: the names
      // hold on either side of the rename.
      auto files = pendingLocked(from);
      // Absolute entries that point outside the folder are redirected to the place stage() would
      // use, <folder>/files/<guest path>; otherwise they would still name the old location after
      // the rename.
      for (auto& f : files)
        if (!beneath(*oldFolder, f.hostPath))
          if (auto rel = SafePath::relativeGuestPath(f.guestPath)) f.hostPath = (*oldFolder / "files" / *rel).string();
      writeManifest(*oldFolder, files);
      if (from != to) {
        // A directory cannot be renamed onto a non-empty one, so anything staged under the new ID
        // is discarded first. With equal IDs this would delete the files being moved, hence the
        // check above.
        removeAllQuietly(*newFolder);
        fs::rename(*oldFolder, *newFolder);
        AtomicFile::syncFolder(newFolder->parent_path());
      }
    }
  }
  if (auto it = autoRemove_.find(from); it != autoRemove_.end()) {
    bool flag = it->second;
    // Erasing before assigning keeps the flag when both IDs are equal; the value was copied out
    // because erasing invalidates the iterator.
    autoRemove_.erase(it);
    autoRemove_[to] = flag;
    persistFlagsLocked();
  }
}

void PreStartInjectionStore::forget(const std::string& containerId, const std::vector<StagedFile>& files) {
  std::lock_guard lock(mu_);
  auto folder = containerFolder(containerId);
  if (!folder) return;
  auto left = pendingLocked(containerId);
  // Compares whole entries, owner included: if "/a" was listed with uid 0 and has since been
  // staged again with uid 1000, the new entry stays.
  std::erase_if(left, [&](const StagedFile& f) { return std::find(files.begin(), files.end(), f) != files.end(); });
  if (left.empty()) {
    removeAllQuietly(*folder);
    return;
  }
  // Written before the copies are deleted, so the manifest on disk does not name files that are
  // already gone. A copy whose host path a remaining entry still uses is kept.
  writeManifest(*folder, left);
  std::error_code ec;
  for (const auto& f : files)
    if (std::find_if(left.begin(), left.end(), [&](const StagedFile& l) { return l.hostPath == f.hostPath; }) == left.end())
      fs::remove(f.hostPath, ec);
}

void PreStartInjectionStore::clear(const std::string& containerId) {
  std::lock_guard lock(mu_);
  if (auto folder = containerFolder(containerId)) removeAllQuietly(*folder);
  // The flag file is rewritten only if a flag was actually remembered.
  if (autoRemove_.erase(containerId) > 0) persistFlagsLocked();
}

}  // namespace keelbridge
