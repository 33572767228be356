// The write side of the archive service: uploads into running, stopped and never-started
// containers.

#include "Clients/ArchiveServiceInternal.hpp"
#include "Clients/ArchiveUpload.hpp"
#include "Clients/ClientArchiveService.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"
#include "Utilities/Server/SafePath.hpp"
#include "Utilities/Server/StdioPipes.hpp"
#include "Utilities/Bridge/VMLifecycleAdmission.hpp"
#include "Utilities/Server/WorkFiles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/detail/ImageLock.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>

namespace keelbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;
using archive_detail::newUUID;
using archive_detail::RemoveOnExit;
using archive_detail::removeQuietly;
using Plan = ClientArchiveService::ArchiveEntryPlan;
using archive_detail::extractUpload;
using archive_detail::pathKey;
using archive_detail::planUpload;
using archive_detail::walkUpload;

namespace {

// Only this many bytes of the script's stderr are kept for the error text; the cut comes before
// the UTF-8 check and the trimming.
constexpr std::size_t stderrLimit = 16384;
// Ends the text of a failure that came after a running container may have been changed.
constexpr const char* keptChangesNote = "; changes made in the container before the failure stay";

// The parent of a guest path: a trailing "/" ignored, then the last component dropped.
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/srv/a/" gives "/srv"; "/srv" and a bare name with no slash both give "/", so the result is
  // never empty.
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -m reads its mode as octal, so 493 becomes "755". The buffer holds the 11 digits that a
// 32-bit value can need.
std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

}  // namespace

// ---- planning

std::string ClientArchiveService::guestPathOf(std::string_view entryPath, const std::string& destination) {
  // With the destination "/srv", "./etc/x" first becomes "/etc/x" and then "/srv/etc/x", while "."
  // and "./" stand for the destination itself. A destination of "/" is not prepended, as that
  // would give "//etc/x". Any other destination has to come without a trailing slash for the same
  // reason.
  std::string p(entryPath);
  if (p.starts_with("./")) p.erase(0, 1);
  if (p == "." || p == "/") return destination;
  if (!p.starts_with("/")) p.insert(p.begin(), '/');
  return destination == "/" ? p : destination + p;
}

std::vector<Plan> ClientArchiveService::parseArchiveEntries(const fs::path& tarPath, const std::string& destination) {
  return planUpload(tarPath, destination);
}

fs::path ClientArchiveService::extractedSource(const fs::path& root, const std::string& relativePath) {
  // One error serves the three checks below. lstat does not follow a link in the last place, so a
  // symlink found where the file should be counts as missing and its target is not copied into the
  // container.
  auto missing = ClientArchiveError::operationFailed("archive entry missing after extraction: " + relativePath);
  auto relative = SafePath::relativeGuestPath(relativePath);
  if (!relative) throw missing;
  auto source = SafePath::contained(root, *relative);
  if (!source) throw missing;
  struct stat st {};
  if (::lstat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw missing;
  return *source;
}

// ---- guest preparation

std::string ClientArchiveService::shellQuote(std::string_view text) {
  // Inside single quotes the shell expands nothing, so the quote itself is the one character that
  // needs care: it closes the string, adds an escaped quote and opens it again. it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Builds the script that prepareGuestForCopy feeds to the guest's shell: checks first, then
// directories, parents of files and links, and links last. There is no "set -e", so each step
// carries its own exit, and the final "exit 0" is reached only when none of them fired. The exit
// codes are a contract with preparationFailure: 40 and 41 concern the destination, 43 is a refused
// overwrite, 44 and 45 are failed changes.
std::string ClientArchiveService::buildPreparationScript(const std::vector<Plan>& entries, bool noOverwriteDirNonDir) {
  std::vector<std::string> lines{
      "set -u",
      "dest=\"$1\"",
      "if [ ! -e \"$dest\" ]; then echo \"destination does not exist: $dest\" >&2; exit 40; fi",
      "if [ ! -d \"$dest\" ]; then echo \"extraction point is not a directory: $dest\" >&2; exit 41; fi",
  };
  // printf '%s\n' keeps the path exactly as given in the message.
  auto failWith = [](const std::string& message, const std::string& path, int status) {
    return "{ printf '%s\\n' " + shellQuote(message + path) + " >&2; exit " + std::to_string(status) + "; }";
  };
  // These tests must all stand before the first mkdir or ln: preparationFailure takes 43 to mean
  // that the guest is unchanged. The shell's -e and -d follow links, so a link to a directory
  // counts as a directory here.
  if (noOverwriteDirNonDir) {
    for (const auto& e : entries) {
      auto q = shellQuote(e.guestPath);
      if (e.kind == Plan::Kind::directory)
        lines.push_back("if [ -e " + q + " ] && [ ! -d " + q +
                        " ]; then echo \"refusing to overwrite non-directory with directory\" >&2; exit 43; fi");
      else
        lines.push_back("if [ -d " + q + " ]; then echo \"refusing to overwrite directory with non-directory\" >&2; exit 43; fi");
    }
  }
  std::vector<const Plan*> directories;
  for (const auto& e : entries)
    if (e.kind == Plan::Kind::directory) directories.push_back(&e);
  // A parent's path is shorter than its children's, so sorting by length makes it first, whatever
  // the archive's order. If "/srv/a/b" came before "/srv/a", the mkdir -p for its parent would
  // make "/srv/a" with the default mode, and the entry for "/srv/a" would then be skipped as
  // existing.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const Plan* a, const Plan* b) { return a->guestPath.size() < b->guestPath.size(); });
  for (const auto* d : directories) {
    auto q = shellQuote(d->guestPath);
    // A directory that already exists is left alone, its mode included. mkdir -p covers ancestors
    // that the archive does not list, and the entry's mode goes to the last component only. The
    // failure branch runs when either mkdir fails.
    lines.push_back("if [ ! -d " + q + " ]; then mkdir -p -- " + shellQuote(parentOf(d->guestPath)) + " && mkdir -m " +
                    octal(d->mode) + " -- " + q + " || " + failWith("failed to create directory ", d->guestPath, 44) +
                    "; fi");
  }
  // Files and links need their parents even when the archive has no entry for them. The set drops
  // repeats, and these lines follow the directory entries so that a listed directory has already
  // been made with its own mode.
  std::set<std::string> parents;
  for (const auto& e : entries) {
    if (e.kind == Plan::Kind::directory) continue;
    auto parent = parentOf(e.guestPath);
    if (!parent.empty() && parent != "/") parents.insert(parent);
  }
  for (const auto& parent : parents)
    lines.push_back("mkdir -p -- " + shellQuote(parent) + " || " + failWith("failed to create parent directory ", parent, 44));
  for (const auto& e : entries) {
    if (e.kind != Plan::Kind::symlink) continue;
    // -f replaces what is at the path, and -n treats an existing link to a directory as the thing
    // to replace; without -n the new link would be made inside the directory it points to.
    lines.push_back("ln -sfn -- " + shellQuote(e.linkTarget) + " " + shellQuote(e.guestPath) + " || " +
                    failWith("failed to create symlink ", e.guestPath, 45));
  }
  lines.push_back("exit 0");
  std::string script;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) script += '\n';
    script += lines[i];
  }
  return script;
}

// Turns the script's exit status into the error to throw, or none for 0. A status the script does
// not set itself, such as the shell's 127, takes the general path too. For 44 the text reads
// "Validation in running container failed (exit 44): failed to create directory /srv/a", followed
// by the note on kept changes.
std::optional<ClientArchiveError> ClientArchiveService::preparationFailure(std::int32_t status,
                                                                            const std::string& destination,
                                                                            const std::string& stderrText) {
  switch (status) {
    case 0: return std::nullopt;
    case 40: return ClientArchiveError::pathNotFound(destination);
    case 41: return ClientArchiveError::notADirectory(destination);
    default: break;
  }
  auto message = "Validation in running container failed (exit " + std::to_string(status) + ")";
  if (!stderrText.empty()) message += ": " + stderrText;
  // Past its checks (43: a refused overwrite) the script may have made directories and links.
  if (status != 43) message += keptChangesNote;
  return ClientArchiveError::operationFailed(message);
}

namespace {

std::string trimmedUtf8(std::string bytes) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // Invalid UTF-8 gives nothing.
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The top bits of the first byte give the length of the sequence: 0xC3 shifted by 5 is 0x6, so
    // two bytes, and 0xE2 shifted by 4 is 0xE, so three. A stray continuation byte such as 0x80
    // matches no case and gives 0, which rejects the whole text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) return {};
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return {};
    i += n;
  }
  auto begin = std::find_if_not(bytes.begin(), bytes.end(), space);
  // base() turns the reverse iterator into the position just after the last character that is not
  // a space. For text made of spaces only, begin is at the end and end at the beginning, so the
  // comparison below gives an empty string.
  auto end = std::find_if_not(bytes.rbegin(), bytes.rend(), space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

}  // namespace

// Runs the preparation script in the running container as a process of its own and throws unless
// it exits with 0. It returns only after the shell has ended, so the directories and links are in
// place before copyFilesIn writes any file.
asio::awaitable<void> ClientArchiveService::prepareGuestForCopy(const hostservice::ContainerSnapshot& container,
                                                                const std::string& destination,
                                                                const std::vector<Plan>& entries,
                                                                bool noOverwriteDirNonDir) {
  // Starts from a copy of the init process's configuration, so settings not replaced below carry
  // over. With "-s" the shell reads the script from standard input and takes the destination as
  // $1, which keeps a script for a large archive clear of the limits on argument length.
  auto configuration = container.configuration.initProcess;
  configuration.executable = "/bin/sh";
  configuration.arguments = {"-s", destination};
  configuration.terminal = false;
  configuration.user = hostservice::ProcessUser{};
  auto script = std::make_shared<std::string>(buildPreparationScript(entries, noOverwriteDirNonDir));

  auto pipes = StdioPipes::make(StdioPipes::standardInput | StdioPipes::standardError);
  if (!pipes) throw ClientArchiveError::operationFailed("Failed to create stdio pipes");
  auto ends = pipes->handOffProcessEnds();
  hostservice::Stdio stdio(std::move(ends[0]), std::move(ends[1]), std::move(ends[2]));

  std::shared_ptr<hostservice::ClientProcess> process;
  std::string failure;
  auto hostClient = client_->client();
  const auto processId = newUUID(false);
  try {
    process = co_await hostClient->createProcess(container.configuration.id, processId, std::move(configuration),
                                                 std::move(stdio));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Tests the process rather than the failure text, so an exception without a message is caught
  // here as well.
  if (!process) {
    pipes->closeAll();
    throw ClientArchiveError::operationFailed("Failed to exec into running container: " + failure);
  }
  try {
    co_await process->start();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    pipes->closeAfterHandoff();
    throw ClientArchiveError::operationFailed("Failed to exec into running container: " + failure);
  }

  // The script goes in from a task of its own; a shell that ends early makes the write fail
  // quietly (SIGPIPE is ignored process-wide).
  auto executor = co_await asio::this_coro::executor;
  // The descriptor is released to the stream, which becomes its one owner. Closing the stream
  // gives the shell the end of its input. The script is held through a shared_ptr because this
  // task is detached and may outlive the function that started it.
  auto feed = [fd = pipes->stdinPipe->write.release(), script]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, fd);
    boost::system::error_code ignored;
    co_await asio::async_write(stream, asio::buffer(*script), asio::redirect_error(asio::use_awaitable, ignored));
    stream.close(ignored);
  };
  // Writing and collecting have to go on at the same time: a script larger than the pipe's buffer
  // would stall if the shell were itself blocked on a full stderr that nobody reads. The lambda is
  // passed uncalled so that co_spawn keeps its captures alive as long as the coroutine runs.
  asio::co_spawn(executor, std::move(feed), asio::detached);

  std::function<asio::awaitable<std::int32_t>()> waiting = [process]() { return process->wait(); };
  StdioPipes::Output output;
  try {
    output = co_await pipes->collectOutput(waiting);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    throw ClientArchiveError::operationFailed("Failed waiting for validation in running container: " + failure);
  if (output.stderrData.size() > stderrLimit) output.stderrData.resize(stderrLimit);
  if (auto error = preparationFailure(output.exitCode, destination, trimmedUtf8(std::move(output.stderrData))))
    throw *error;
}

// Writes an upload into a running container: plan the entries, make directories and links by
// script, then copy the files one by one from a tree extracted on the host. The caller's
// beforeChanges runs once on either path, ahead of the first change in the guest.
asio::awaitable<void> ClientArchiveService::putArchiveViaCopyIn(const hostservice::ContainerSnapshot& container,
                                                                const std::string& destination, const fs::path& tarPath,
                                                                bool noOverwriteDirNonDir, UploadGate beforeChanges) {
  auto plan = [tarPath, destination] { return planUpload(tarPath, destination); };
  auto entries = co_await runOnPool(archive_detail::blockingPool(), plan);
  // none_of is also true for an empty plan, so an empty archive still runs the script and reports
  // a destination that does not exist. With only directories and links there is nothing to
  // extract.
  if (std::none_of(entries.begin(), entries.end(), [](const Plan& e) { return e.kind == Plan::Kind::file; })) {
    if (beforeChanges) co_await beforeChanges();
    co_await prepareGuestForCopy(container, destination, entries, noOverwriteDirNonDir);
    co_return;
  }

  // The extraction touches only the host: it runs while the guest is prepared. Both end
  // before either failure is reported, the guest's first.
  fs::path extracted;
  bool prepared = false;  // the guest may hold changes from here on
  auto prepare = [&]() -> asio::awaitable<void> {
    if (beforeChanges) co_await beforeChanges();
    co_await prepareGuestForCopy(container, destination, entries, noOverwriteDirNonDir);
    prepared = true;
  };
  auto extract = [&]() -> asio::awaitable<void> {
    auto work = [tarPath] { return extractUpload(tarPath, "put-archive-"); };
    extracted = co_await runOnPool(archive_detail::blockingPool(), work);
  };
  auto preparing = prepare();
  auto extracting = extract();
  std::exception_ptr failure;
  try {
    // Both coroutines use this frame's locals by reference, so neither may still be running when
    // the function unwinds. That is why the failure is stored and looked at only after both have
    // ended.
    co_await runBothToTheEnd(std::move(preparing), std::move(extracting));
  } catch (...) {
    failure = std::current_exception();
  }
  // The extracted tree goes away in the background: its name at once, its blocks after the answer.
  RemoveOnExit directory{extracted, true};
  // When the guest's preparation failed, its error goes out as it is, since preparationFailure has
  // already added the note where it applies. When only the extraction failed, the guest may
  // already hold new directories and links, so that error goes through the block below to get the
  // note.
  if (failure && !prepared) std::rethrow_exception(failure);
  try {
    // Thrown again inside the try so that a failed extraction and a failed copy take the same two
    // handlers and both end with the note.
    if (failure) std::rethrow_exception(failure);
    co_await copyFilesIn(container.configuration.id, directory.path, entries);
  } catch (const ClientArchiveError& e) {
    failure = std::make_exception_ptr(e.noting(keptChangesNote));
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(ClientArchiveError::operationFailed(e.what() + std::string(keptChangesNote)));
  }
  if (failure) std::rethrow_exception(failure);
}

// Reduces the plan to one entry for each target file. A repeated path keeps the place of its first
// occurrence but points to its last entry: a (644), b, a (600) gives a (600), b. The pointers lead
// into `entries`, which must outlive the result and stay unmodified.
std::vector<const Plan*> ClientArchiveService::distinctFileTargets(const std::vector<Plan>& entries) {
  std::vector<const Plan*> files;
  std::unordered_map<std::string, std::size_t> slot;
  for (const auto& entry : entries) {
    if (entry.kind != Plan::Kind::file) continue;
    auto [at, fresh] = slot.try_emplace(pathKey(entry.guestPath), files.size());
    if (fresh) files.push_back(&entry);
    else files[at->second] = &entry;
  }
  return files;
}

asio::awaitable<void> ClientArchiveService::copyFilesIn(std::string id, fs::path extracted,
                                                        const std::vector<Plan>& entries) {
  // The extraction holds each path's last content, so each guest path is written once, with its
  // last entry's mode, and the copies may run side by side: the end state is that of copying
  // every entry in turn. After a failure no further copy starts; the first entry's failure in
  // archive order is reported.
  constexpr std::size_t lanes = 4;
  const auto files = distinctFileTargets(entries);
  // The lanes share `next` and `failure` without a lock. This holds only while they are resumed
  // one at a time; a lane takes its index with no suspension in between, so no two copy the same
  // file.
  std::size_t next = 0;
  std::optional<std::pair<std::size_t, ClientArchiveError>> failure;
  auto lane = [&]() -> asio::awaitable<void> {
    while (!failure && next < files.size()) {
      const auto index = next++;
      const Plan& entry = *files[index];
      std::string reason;
      try {
        auto source = extractedSource(extracted, entry.relativePath);
        auto copy = [&](hostservice::ContainerClient& c) { return c.copyIn(id, source, entry.guestPath, entry.mode, true); };
        co_await client_->withClient(copy);
      } catch (const ClientArchiveError& e) {
        // Indexes are handed out in order, so when file 5 fails, files 0 to 4 have already been
        // started and run to their end. If file 2 then fails too, it replaces 5 as the failure to
        // report.
        if (!failure || failure->first > index) failure.emplace(index, e);
        continue;
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (!reason.empty() && (!failure || failure->first > index))
        failure.emplace(index, ClientArchiveError::operationFailed("Failed to copy " + entry.relativePath +
                                                                   " into running container: " + reason));
    }
  };
  std::vector<asio::awaitable<void>> running;
  // With two files only two lanes are made, and with none the list is empty.
  for (std::size_t i = 0; i < std::min(lanes, files.size()); ++i) running.push_back(lane());
  co_await runAllToTheEnd(std::move(running));
  if (failure) throw failure->second;
}

// ---- stopped containers

void ClientArchiveService::validateArchiveEntries(const fs::path& image, const fs::path& tarPath,
                                                  const std::string& destination, bool noOverwriteDirNonDir) {
  // The image is opened only when the check is asked for; otherwise the archive is walked without
  // comparing anything.
  std::optional<ext4::Reader> reader;
  if (noOverwriteDirNonDir) reader.emplace(image);
  walkUpload(tarPath, [&](struct archive_entry* entry, const std::string& name) {
    if (!reader || name.empty()) return;
    auto guestPath = guestPathOf(name, destination);
    ext4::Stat existing;
    try {
      // A path that does not resolve has nothing to collide with, so the entry passes. Links are
      // followed here and in the stat below, so a link to a directory compares as a directory.
      reader->resolve(guestPath, true);
    } catch (const hostservice::HostError&) {
      return;
    }
    existing = reader->stat(guestPath, true);
    bool existingIsDirectory = existing.inode.isDirectory();
    // A hard link entry names another file of the archive and counts as a non-directory, whatever
    // type its header gives.
    bool entryIsDirectory = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
    if (existingIsDirectory != entryIsDirectory)
      throw ClientArchiveError::operationFailed(std::string("Refusing to overwrite ") +
                                                (existingIsDirectory ? "directory" : "non-directory") + " at " + guestPath);
  });
}

// Writes a new image holding the files of `base` plus what `add` puts in, then installs it at
// `target`. The two may be the same path, as in putArchiveFallback: the old image is only read
// until the install, so a failure before that leaves it as it was, and the partial new one is
// removed on exit.
void ClientArchiveService::rewriteImage(const fs::path& base, const fs::path& target,
                                        const std::function<void(ext4::Formatter&)>& add) {
  const auto uuid = newUUID(true);
  // Built beside the image, so that the swap is a rename on one file system.
  RemoveOnExit newImage{target.parent_path() / (uuid + "-rootfs.ext4")};

  // As large as the image may grow, fitted to the content once written: room for what the host
  // holds of it (its content, its metadata and its room).
  auto options = ext4::fittedImageOptions(ext4::heldOnHost(base), newImage.path);
  std::error_code ec;
  {
    // The base is copied first so that `add` works on top of the container's files. The formatter
    // is closed and gone at the end of this block, before fitImage works on the same file.
    ext4::Formatter formatter(newImage.path, options);
    formatter.copyFrom(base);  // the container's files, names as they are
    add(formatter);
    formatter.close();
  }
  ext4::fitImage(newImage.path);

  try {
    AtomicFile::install(newImage.path, target);
  } catch (const std::system_error& e) {
    throw ClientArchiveError::operationFailed(std::string("Failed to replace rootfs: ") + e.what());
  }
}

namespace {

// `path` normalised, without trailing slashes.
fs::path plainPath(const std::string& path) {
  // lexically_normal keeps a trailing slash, so "/data/x/.." becomes "/data/" and then "/data" in
  // the loop. Without this, equal paths written differently would not compare as equal below. "/"
  // itself is kept.
  auto normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

// Tells why a file cannot be staged at `guestPath` before the first start, or gives none when it
// can. The deepest mount holding the path decides alone: a file on a writable mount passes even
// when the root file system is read-only. Links are not followed, so callers resolve the path
// first.
std::optional<std::string> ClientArchiveService::stagingRefusal(const hostservice::ContainerConfiguration& configuration,
                                                                 const std::string& guestPath) {
  const auto target = plainPath(guestPath);
  const hostservice::Filesystem* holder = nullptr;
  std::size_t depth = 0;
  for (const auto& m : configuration.mounts) {
    const auto destination = plainPath(m.destination);
    if (target == destination) return guestPath + " is a mount point";
    // The comparison goes by whole components: "/database/f" seen from "/data" is "../database/f"
    // and is skipped, where a plain prefix test would take it as inside the mount.
    auto rest = target.lexically_relative(destination);
    if (rest.empty() || *rest.begin() == "..") continue;
    // With mounts at "/data" and "/data/cache", the file "/data/cache/f" belongs to the second,
    // whose path has 11 characters against 5.
    if (!holder || destination.native().size() > depth) {
      holder = &m;
      depth = destination.native().size();
    }
  }
  if (holder && holder->type == "tmpfs")
    return guestPath + " is on the tmpfs mount " + holder->destination + ", which starts empty";
  if (holder && holder->isReadOnly()) return guestPath + " is on the read-only mount " + holder->destination;
  if (!holder && configuration.readOnly) return guestPath + " is on the container's read-only root file system";
  if (!holder && target == "/etc/resolv.conf" && (configuration.dns || !configuration.networks.empty()))
    return guestPath + " is written at each start of the container";
  return std::nullopt;
}

// Follows the links in the directories leading to `guestPath`, across mounts, without a running
// guest. The last component is kept as given, even if it is a link. Anything that cannot be read
// counts as no link, so the path then stays as written.
std::string ClientArchiveService::resolveBeforeStart(const hostservice::ContainerConfiguration& configuration,
                                                     const fs::path& rootImage, const std::string& guestPath) {
  const auto target = plainPath(guestPath);
  std::map<fs::path, std::shared_ptr<ext4::Reader>> readers;
  auto reader = [&](const fs::path& image) -> std::shared_ptr<ext4::Reader> {
    // Each image is opened at the first question about it and reused for the remaining components.
    auto& r = readers[image];
    if (!r) {
      try {
        r = std::make_shared<ext4::Reader>(image);
      } catch (const std::exception&) {
        return nullptr;  // nothing to resolve in
      }
    }
    return r;
  };
  // The target of the link at `path`, read in the file system that holds it; none for anything
  // else (a missing path included).
  auto linkAt = [&](const fs::path& path) -> std::optional<std::string> {
    const hostservice::Filesystem* holder = nullptr;
    fs::path inside = path;
    for (const auto& m : configuration.mounts) {
      const auto destination = plainPath(m.destination);
      auto rest = path.lexically_relative(destination);
      if (rest.empty() || *rest.begin() == "..") continue;
      // What the container sees here is the root of the mount, so a link at the same path in the
      // file system beneath is hidden and must not be followed.
      if (rest == ".") return std::nullopt;  // a mount point
      if (!holder || destination.native().size() > plainPath(holder->destination).native().size()) {
        holder = &m;
        // The path as seen from the mount's own root: "/data/a/b" on a mount at "/data" is "/a/b".
        inside = fs::path("/") / rest;
      }
    }
    if (holder && holder->type == "tmpfs") return std::nullopt;
    if (holder && holder->type == "virtiofs") {
      std::error_code ec;
      // relative_path drops the leading slash; joining an absolute path would replace the mount's
      // source and look at the host's own "/a/b".
      auto host = fs::path(holder->source) / inside.relative_path();
      if (!fs::is_symlink(fs::symlink_status(host, ec))) return std::nullopt;
      auto link = fs::read_symlink(host, ec);
      return ec ? std::nullopt : std::optional<std::string>(link.string());
    }
    auto image = reader(holder ? fs::path(holder->source) : rootImage);
    if (!image) return std::nullopt;
    try {
      if (!image->stat(inside.string(), false).inode.isSymlink()) return std::nullopt;
      return image->readLink(inside.string());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };

  // Holds the components still to walk, while `resolved` holds the part already free of links. For
  // "/var/run/app.pid", where "/var/run" links to "/run": "var" is taken over, "run" turns out to
  // be a link, the walk restarts at "/" with "run" queued, and the result is "/run/app.pid".
  std::deque<std::string> rest;
  for (const auto& part : target.parent_path().relative_path()) rest.push_back(part.string());
  fs::path resolved = "/";
  int links = 0;
  while (!rest.empty()) {
    auto part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The parent of "/" is "/", so a link with too many ".." components stops at the guest's
      // root, as it does in the guest.
      resolved = resolved.parent_path();
      continue;
    }
    auto candidate = resolved / part;
    auto link = linkAt(candidate);
    if (!link) {
      resolved = std::move(candidate);
      continue;
    }
    // Ends the walk when links lead round in a circle.
    if (++links > ext4::kMaxSymlinks) throw ClientArchiveError::invalidPath(guestPath);
    // A relative target goes on from the directory that holds the link, which is what `resolved`
    // still is at this point.
    if (link->starts_with("/")) resolved = "/";
    std::vector<std::string> parts;
    for (const auto& p : fs::path(*link)) parts.push_back(p.string());
    // Pushed in reverse so that the target's components come out in their own order, ahead of what
    // was left of the path.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (*it != "/") rest.push_front(*it);
  }
  return (resolved / target.filename()).string();
}

// Refuses a staging that the host's disk cannot carry. When the free space cannot be read, or
// there are no bytes to add, the copy goes ahead.
void ClientArchiveService::checkRoomBeforeStart(const fs::path& dataDirectory, std::uint64_t adding,
                                                std::uint64_t staged, std::uint64_t transient, std::uint64_t released) {
  struct statvfs host {};
  if (adding == 0 || ::statvfs(dataDirectory.c_str(), &host) != 0) return;
  const auto free = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  const auto floor = ext4::kHostFloorBytes;
  // Two moments are checked. During staging, the new files and a `transient` copy of them must
  // fit. At the first start, the staged files and their copies in the image must, with `released`
  // bytes free again. With 100 to add, 50 staged, 100 transient and 100 released, the first needs
  // 200 free and the second 150, both on top of the floor.
  if (free >= adding + transient + floor && free + released >= 2 * adding + staged + floor) return;
  // Rounds up, so that a single byte reads as 1 MiB and not as 0.
  auto mib = [](std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; };
  throw ClientArchiveError::refusedBeforeStart(
      "the host has " + mib(free) + " free, too little for " + mib(adding) +
      " of files kept until the first start and then written into the container (twice their size, and " +
      mib(staged) + " staged before, beyond the " + mib(floor) + " the host keeps)");
}

// Settles each "rootfs.ext4.backup" left in a container's directory: with an image beside it the
// backup is deleted, without one it is renamed back into place. Returns the directory names of
// those renamed back; a rename that fails is left out of the list.
std::vector<std::string> ClientArchiveService::restoreImageBackups(const fs::path& dataDirectory) {
  std::vector<std::string> restored;
  std::error_code ec;
  for (fs::directory_iterator it(dataDirectory / "containers", ec), end; !ec && it != end; it.increment(ec)) {
    const auto image = it->path() / "rootfs.ext4";
    auto backup = image;
    backup += ".backup";
    // Kept apart from `ec`, which ends the loop: a failure in one container's directory does not
    // stop the others from being looked at.
    std::error_code status;
    if (!fs::is_regular_file(fs::symlink_status(backup, status))) continue;
    if (fs::exists(fs::symlink_status(image, status))) {
      removeQuietly(backup);
    } else if (fs::rename(backup, image, status); !status) {
      restored.push_back(it->path().filename().string());
    }
  }
  return restored;
}

void ClientArchiveService::putArchiveFallback(const fs::path& rootfsPath, const std::string& destination,
                                              const fs::path& inputTarPath) {
  rewriteImage(rootfsPath, rootfsPath,
               [&](ext4::Formatter& formatter) { ArchiveUtility::unpack(inputTarPath, formatter, destination); });
}

// Puts an upload into a stopped container by rewriting its image. The lifecycle gate is held from
// before the status is read until the rewrite has ended, so that the answer "not running" stays
// true meanwhile.
asio::awaitable<void> ClientArchiveService::rewriteStopped(hostservice::ContainerSnapshot container,
                                                           std::string destination, fs::path tarPath,
                                                           bool noOverwriteDirNonDir, UploadGate beforeChanges) {
  const auto id = container.configuration.id;
  if (beforeChanges) co_await beforeChanges();
  auto gate = co_await VMLifecycleAdmission::containerGate(id);
  // A start may have come first: then the container is written live instead.
  auto get = [&id](hostservice::ContainerClient& c) { return c.get(id); };
  auto current = co_await client_->withClient(get);
  if (current.status == hostservice::RuntimeStatus::running) {
    // The live copy does not need the gate, so it is given up first. beforeChanges has already run
    // above and is therefore not passed on.
    gate.release();
    co_await putArchiveViaCopyIn(current, destination, tarPath, noOverwriteDirNonDir);
    co_return;
  }
  auto image = imagePath(id);
  auto work = [image, tarPath, destination, noOverwriteDirNonDir] {
    // The host service's journal replay at its start waits for this rewrite, or leaves it.
    auto held = hostservice::detail::ImageLock::wait(image);
    // Comes before the rewrite, so that a refused overwrite costs no new image and leaves the old
    // one untouched.
    validateArchiveEntries(image, tarPath, destination, noOverwriteDirNonDir);
    putArchiveFallback(image, destination, tarPath);
  };
  co_await runOnPool(archive_detail::blockingPool(), work);
}

// ---- never-started containers

namespace {

// True once the container has an image of its own (from its first start on).
asio::awaitable<bool> hasOwnImage(fs::path image) {
  // File system calls can block, so they run on the pool and not on the coroutine's executor.
  auto check = [image] {
    std::error_code ec;
    return fs::is_regular_file(image, ec);
  };
  co_return co_await runOnPool(archive_detail::blockingPool(), check);
}

// Copies go into a container's image once it has one, unless files copied before are still
// staged (a first start that failed after making the image): then they are staged after them,
// so that the next start writes every copy in the order the user made them.
asio::awaitable<bool> takesCopiesIntoImage(fs::path image, std::string id) {
  auto check = [image, id] {
    std::error_code ec;
    return fs::is_regular_file(image, ec) && PreStartInjectionStore::shared().pending(id).empty();
  };
  co_return co_await runOnPool(archive_detail::blockingPool(), check);
}

}  // namespace

// Keeps an upload's files on the host until the container's first start writes them into its
// image. Entries are all checked, and the room measured, before the first file is staged, so one
// unsuitable entry refuses the whole upload.
asio::awaitable<void> ClientArchiveService::stagePreStartInjection(const hostservice::ContainerSnapshot& container,
                                                                   const std::string& destination,
                                                                   const fs::path& tarPath, bool noOverwriteDirNonDir,
                                                                   UploadGate beforeChanges) {
  const auto id = container.configuration.id;
  if (beforeChanges) co_await beforeChanges();
  // Staged under the start gate: a first start that came first has written the staged files
  // into the image by then, and this copy goes into the image too.
  auto gate = co_await VMLifecycleAdmission::containerGate(id);
  // putArchive asked the same question without the gate, so the answer may have changed. The gate
  // is released before rewriteStopped, which waits for the same one, and the empty last argument
  // keeps beforeChanges from running twice.
  if (co_await takesCopiesIntoImage(imagePath(id), id)) {
    gate.release();
    co_await rewriteStopped(container, destination, tarPath, noOverwriteDirNonDir, {});
    co_return;
  }
  auto work = [this, tarPath, destination, id, container] {
    const auto& configuration = container.configuration;
    auto entries = planUpload(tarPath, destination);
    if (entries.empty()) return;
    // Paths through the image's links land where the container will see them.
    fs::path rootImage;
    try {
      rootImage = resolveRootfsPath(container);
    } catch (const ClientArchiveError&) {
      // no image to read: the paths stay as they are
    }
    for (auto& e : entries) {
      if (e.kind == Plan::Kind::directory)
        throw ClientArchiveError::refusedBeforeStart("cannot copy a directory into " + id + " before it starts");
      if (e.kind == Plan::Kind::symlink)
        throw ClientArchiveError::refusedBeforeStart("cannot copy a symlink into " + id + " before it starts");
      // Checks the place the file will really land, not the one that was asked for: a path may
      // look writable and still lead through a link onto a tmpfs or read-only mount. The message
      // then names both paths.
      auto resolved = resolveBeforeStart(configuration, rootImage, e.guestPath);
      if (auto reason = stagingRefusal(configuration, resolved))
        throw ClientArchiveError::refusedBeforeStart(resolved == e.guestPath ? *reason
                                                                              : e.guestPath + " leads to " + resolved + ": " + *reason);
      e.guestPath = std::move(resolved);
    }
    // Refused before anything is written when the host cannot hold the files until and at the start.
    std::uint64_t adding = 0, staged = 0;
    walkUpload(tarPath, [&](struct archive_entry* entry, const std::string&) {
      // Hard links bring no content of their own and add nothing. A negative size counts as 0,
      // which keeps the unsigned sum from wrapping round.
      if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry))
        adding += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    });
    for (const auto& f : PreStartInjectionStore::shared().pending(id)) {
      std::error_code ec;
      if (auto size = fs::file_size(f.hostPath, ec); !ec) staged += size;
    }
    // Space matters only on the file system that holds the data directory, so device numbers are
    // compared. The extracted tree counts as transient, and the uploaded archive as space released
    // by the first start, only when they lie on that same device. If the data directory's stat
    // fails, both count as 0.
    struct stat host {}, work {}, spool {};
    const bool known = ::stat(appSupportPath.c_str(), &host) == 0;
    const bool extractedBeside = known && ::stat(WorkFiles::root().c_str(), &work) == 0 && work.st_dev == host.st_dev;
    const bool spooledBeside = known && ::stat(tarPath.c_str(), &spool) == 0 && spool.st_dev == host.st_dev;
    checkRoomBeforeStart(appSupportPath, adding, staged, extractedBeside ? adding : 0,
                         spooledBeside ? static_cast<std::uint64_t>(spool.st_size) : 0);
    RemoveOnExit directory{extractUpload(tarPath, "prestart-")};
    // The source is found by the entry's name in the archive, while the staged target is the
    // resolved guest path, so the two may differ. The extracted tree lives until this loop is
    // done.
    for (const auto& e : entries)
      PreStartInjectionStore::shared().stage(id, e.guestPath, extractedSource(directory.path, e.relativePath), e.mode,
                                             e.uid, e.gid);
  };
  co_await runOnPool(archive_detail::blockingPool(), work);
}

// ---- entry point

asio::awaitable<void> ClientArchiveService::putArchive(hostservice::ContainerSnapshot container, std::string path,
                                                       fs::path tarPath, bool noOverwriteDirNonDir,
                                                       UploadGate beforeChanges) {
  // Chooses the way in by the container's state: a running one is written live, one with an image
  // of its own has it rewritten, and one never started gets its files staged. The snapshot may be
  // out of date by then, so the last two ways look again once they hold the gate.
  auto destination = normalizePath(std::move(path));
  if (container.status == hostservice::RuntimeStatus::running) {
    co_await putArchiveViaCopyIn(container, destination, tarPath, noOverwriteDirNonDir, std::move(beforeChanges));
    co_return;
  }
  const auto id = container.configuration.id;
  bool intoImage = co_await takesCopiesIntoImage(imagePath(id), id);
  // For a container that has been started, files still pending do not stand in the way: its image
  // is rewritten as long as it exists. Started but without an image, it ends in the rootfsNotFound
  // error below.
  if (!intoImage && container.startedDate) intoImage = co_await hasOwnImage(imagePath(id));
  if (intoImage) {
    co_await rewriteStopped(std::move(container), destination, tarPath, noOverwriteDirNonDir, std::move(beforeChanges));
  } else if (!container.startedDate) {
    co_await stagePreStartInjection(container, destination, tarPath, noOverwriteDirNonDir, std::move(beforeChanges));
  } else {
    throw ClientArchiveError::rootfsNotFound(container.configuration.id);
  }
}

}  // namespace keelbridge
