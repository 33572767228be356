/*
 * Answers stat, archive and export requests by reading a container's ext4 image on the host. The
 * three coroutines statPath, getArchive and exportRootfs first await flushIfRunning, so a running
 * guest can write its cached data out, and then do the blocking image work on a shared thread
 * pool. getArchive gives back metadata plus a writeTar closure, so the tar bytes are produced
 * later, when the caller runs it. GuestFlushBreaker carries state from one read to the next: after
 * a sync times out, reads of that container skip the flush until it returns or a probe is due.
 */
#include "Clients/ClientArchiveService.hpp"

#include "Clients/ArchiveServiceInternal.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Utilities/Server/StartupHousekeeping.hpp"
#include "Utilities/Server/WorkFiles.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

namespace keelbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;

namespace archive_detail {

asio::thread_pool& blockingPool() {
  // Created at first use and shared by the whole process: with four long exports running, further
  // stats, archives and background removals wait in its queue.
  static asio::thread_pool pool(4);
  return pool;
}

std::string newUUID(bool upperCase) {
  // A generator is made per call, so threads share no generator state. The text comes out in lower
  // case, which is why upperCase false leaves it unchanged.
  auto text = boost::uuids::to_string(boost::uuids::random_generator()());
  for (auto& c : text) c = static_cast<char>(upperCase ? std::toupper(static_cast<unsigned char>(c)) : c);
  return text;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void removeInBackground(const fs::path& path) {
  // The new name stays in the same parent directory, so the rename does not cross file systems and
  // copies nothing: "/w/a" becomes "/w/.a.removing-" plus a UUID.
  auto doomed = path.parent_path() / ("." + path.filename().string() + ".removing-" + newUUID(false));
  std::error_code renamed;
  fs::rename(path, doomed, renamed);
  // If the rename failed, the tree is removed under its own name, which then stays visible until
  // the pool gets to it.
  if (renamed) doomed = path;
  boost::asio::post(blockingPool(), [doomed] { removeQuietly(doomed); });
}

}  // namespace archive_detail

using archive_detail::newUUID;
using archive_detail::removeQuietly;

namespace {

// Standard base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to an unsigned byte matter where char is signed: a byte of 0x80 or more would
    // otherwise extend its sign over the neighbouring bits.
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 0x3F];
  }
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

const char* describePrefix(ClientArchiveError::Kind kind) {
  switch (kind) {
    case ClientArchiveError::Kind::containerNotFound: return "Container not found: ";
    case ClientArchiveError::Kind::pathNotFound: return "Path not found in container: ";
    case ClientArchiveError::Kind::rootfsNotFound: return "Rootfs not found for container: ";
    case ClientArchiveError::Kind::invalidPath: return "Invalid path: ";
    case ClientArchiveError::Kind::notADirectory: return "Extraction point is not a directory: ";
    case ClientArchiveError::Kind::operationFailed: return "Archive operation failed: ";
    case ClientArchiveError::Kind::invalidArchive: return "Invalid archive: ";
    case ClientArchiveError::Kind::refusedBeforeStart: return "Cannot copy before the first start: ";
  }
  return "";
}

// The last component of a normalised path ("/" for the root); trailing slashes ignored.
std::string lastComponent(const std::string& path) {
  // For "/a/b/" end lands on the "b" and start on the slash before it, giving "b". Without a
  // slash, rfind returns npos and start + 1 wraps to 0, so the whole text is taken.
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  auto start = path.rfind('/', end);
  return path.substr(start + 1, end - start);
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string durationText(std::chrono::nanoseconds d) {
  auto seconds = std::chrono::duration<double>(d).count();
  auto text = nlohmann::json(seconds).dump();
  return text + " seconds";
}

}  // namespace

// ---- records and errors

std::string PathStat::json() const {
  // The ordered type keeps the fields in the order set here; the plain json type would sort them
  // by key.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["size"] = size;
  j["mode"] = mode;
  j["mtime"] = mtime;
  j["linkTarget"] = linkTarget;
  return j.dump();
}

// The counterpart of json(): all five fields must be present with the right type, otherwise the
// JSON library's exception reaches the caller.
PathStat PathStat::fromJson(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  PathStat stat;
  stat.name = j.at("name").get<std::string>();
  stat.size = j.at("size").get<std::int64_t>();
  stat.mode = j.at("mode").get<std::uint32_t>();
  stat.mtime = j.at("mtime").get<std::string>();
  stat.linkTarget = j.at("linkTarget").get<std::string>();
  return stat;
}

std::string PathStat::headerValue() const { return base64(json()); }

// The base class is initialised before the members, so the message is built from carried before it
// is moved away.
ClientArchiveError::ClientArchiveError(Kind kind, std::string carried)
    : std::runtime_error(describePrefix(kind) + carried), kind_(kind), carried_(std::move(carried)) {}

GuestSyncExitError::GuestSyncExitError(std::int32_t status)
    : std::runtime_error("/bin/sync exited with status " + std::to_string(status)), status(status) {}

// ---- breaker

GuestFlushBreaker::GuestFlushBreaker(Clock::duration reArmInterval, std::function<Clock::time_point()> now)
    : reArmInterval_(reArmInterval), now_(std::move(now)) {}

// Returns nullptr when the flush is to be skipped. An untripped container gets an ordinary
// attempt; a tripped one gets a single probe per interval. With an interval of 60 s and a trip at
// 0 s, a call at 30 s gets nullptr, one at 60 s the probe, and one at 70 s nullptr again.
std::shared_ptr<GuestFlushBreaker::Attempt> GuestFlushBreaker::begin(const std::string& containerId) {
  std::lock_guard guard(lock_);
  auto attempt = std::make_shared<Attempt>();
  attempt->containerId = containerId;
  auto it = trips_.find(containerId);
  if (it == trips_.end()) return attempt;
  auto now = now_();
  if (now - it->second.renewedAt < reArmInterval_) return nullptr;
  // Renewed under the same lock as the test above, so of two callers arriving together just one
  // becomes the probe.
  it->second.renewedAt = now;
  attempt->isProbe = true;
  return attempt;
}

// Called when a sync returns, whether it worked or threw. One that was not abandoned shows that
// the guest answers again, so it clears the trip even if older syncs are still pending.
void GuestFlushBreaker::finish(const std::shared_ptr<Attempt>& attempt) {
  std::lock_guard guard(lock_);
  attempt->finished = true;
  auto it = trips_.find(attempt->containerId);
  if (it == trips_.end()) return;
  if (!attempt->abandoned) {
    trips_.erase(it);
    return;
  }
  // An abandoned sync ends the trip when it is the last one pending. The erase count matters: if
  // its own trip was cleared and a newer one has formed, the count is 0 and the newer trip stays.
  if (it->second.pending.erase(attempt.get()) && it->second.pending.empty()) trips_.erase(it);
}

// Called after a timeout. The sync may finish between the deadline and this call; finished is
// tested under the lock, so that case returns false and trips nothing. Otherwise the trip is
// opened or, for a failed probe, its interval starts afresh.
bool GuestFlushBreaker::abandon(const std::shared_ptr<Attempt>& attempt) {
  std::lock_guard guard(lock_);
  if (attempt->finished) return false;
  attempt->abandoned = true;
  auto& trip = trips_[attempt->containerId];
  trip.pending.insert(attempt.get());
  trip.renewedAt = now_();
  return true;
}

// Stays true while a probe is due or under way; it tells that a trip exists, not that begin()
// would refuse.
bool GuestFlushBreaker::isTripped(const std::string& containerId) const {
  std::lock_guard guard(lock_);
  return trips_.count(containerId) > 0;
}

// ---- service

ClientArchiveService::ClientArchiveService(std::shared_ptr<ContainerClient> client, fs::path appSupportPath)
    : appSupportPath(std::move(appSupportPath)), client_(std::move(client)) {
  logger_ = spdlog::get(loggerName);
  // The clone is not registered with spdlog, so a service built while no logger of that name is
  // registered gets its own.
  if (!logger_) logger_ = spdlog::default_logger()->clone(loggerName);
  flushDeadline = [](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Captures this, so the service must outlive a sync started through it, including one still
  // running after its read has given up waiting.
  flushGuest = [this](const hostservice::ContainerSnapshot& container) { return syncGuest(container); };
}

// Adds just the leading slash: "etc/hosts" becomes "/etc/hosts" and "" becomes "/". Trailing
// slashes and ".." components are kept.
std::string ClientArchiveService::normalizePath(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

fs::path ClientArchiveService::imagePath(const std::string& containerId) const {
  return appSupportPath / "containers" / containerId / "rootfs.ext4";
}

// Prefers the container's own image. Without one, a container that has never started falls back to
// the source named in its runtime configuration.
fs::path ClientArchiveService::resolveRootfsPath(const hostservice::ContainerSnapshot& container) const {
  const auto& id = container.configuration.id;
  auto image = imagePath(id);
  if (isFile(image)) return image;
  // Once started, a container may have changed its files, so the source image would show the wrong
  // content; a missing image is an error here.
  if (container.startedDate) throw ClientArchiveError::rootfsNotFound(id);
  try {
    std::ifstream in(appSupportPath / "containers" / id / "runtime-configuration.json");
    if (!in) throw ClientArchiveError::rootfsNotFound(id);
    auto config = nlohmann::json::parse(in);
    fs::path source = config.at("containerRootFilesystem").at("source").get<std::string>();
    if (source.is_relative() && !source.empty()) source = appSupportPath / source;  // relative to the data directory
    if (source.empty() || !isFile(source)) throw ClientArchiveError::rootfsNotFound(id);
    return source;
  } catch (const ClientArchiveError&) {
    throw;
  } catch (const std::exception&) {
    // A missing key, a wrong type or malformed JSON is reported the same way as a missing image.
    throw ClientArchiveError::rootfsNotFound(id);
  }
}

// ---- guest flush

asio::awaitable<std::pair<ClientArchiveService::FlushOutcome, std::exception_ptr>> ClientArchiveService::boundedFlush(
    std::chrono::nanoseconds timeout, Sleep sleep, std::function<asio::awaitable<void>()> operation) {
  struct ErrorBox {
    std::mutex lock;
    std::exception_ptr error;
  };
  // Shared ownership, because after a timeout the operation may still be running and store its
  // error when this coroutine is already gone.
  auto box = std::make_shared<ErrorBox>();
  // Keeps exceptions inside, so runBounded has only finished or not finished to report, and the
  // box tells failed from completed.
  StartupHousekeeping::Operation wrapper = [box, operation]() -> asio::awaitable<void> {
    try {
      co_await operation();
    } catch (...) {
      std::lock_guard guard(box->lock);
      box->error = std::current_exception();
    }
  };
  StartupHousekeeping::SleepFn sleepFn = sleep;
  bool finished = co_await StartupHousekeeping::runBounded(timeout, sleepFn, wrapper);
  // On a timeout the box is not looked at; an error that arrives later is dropped with it.
  if (!finished) co_return std::pair{FlushOutcome::timedOut, std::exception_ptr()};
  std::lock_guard guard(box->lock);
  if (box->error) co_return std::pair{FlushOutcome::failed, box->error};
  co_return std::pair{FlushOutcome::completed, std::exception_ptr()};
}

// Best effort: a sync that fails or times out is logged and the read goes on with the image as it
// is. Containers that are not running are left alone, as there is no guest to ask.
asio::awaitable<void> ClientArchiveService::flushIfRunning(const hostservice::ContainerSnapshot& container) {
  if (container.status != hostservice::RuntimeStatus::running) co_return;
  const auto id = container.configuration.id;
  auto breaker = flushBreaker;
  auto attempt = breaker->begin(id);
  if (!attempt) {
    logger_->debug("Skipping guest sync before archive read for {}: an earlier sync timed out; reading rootfs as-is "
                   "until it returns or the trip expires",
                   id);
    co_return;
  }
  if (attempt->isProbe) logger_->debug("Probing guest sync before archive read for {} after an earlier timeout", id);
  // The operation works on copies of the flush function, snapshot, breaker and attempt, since it
  // can go on after a timeout has ended this coroutine.
  auto flush = flushGuest;
  std::function<asio::awaitable<void>()> operation = [flush, container, breaker, attempt]() -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await flush(container);
    } catch (...) {
      failure = std::current_exception();
    }
    // Comes before the rethrow, so the breaker hears of a sync that failed as well as one that
    // worked; otherwise an abandoned attempt that later failed would stay pending.
    breaker->finish(attempt);
    if (failure) std::rethrow_exception(failure);
  };
  auto deadline = flushDeadline;
  auto [outcome, error] = co_await boundedFlush(flushTimeout, deadline, operation);
  switch (outcome) {
    case FlushOutcome::completed: break;
    case FlushOutcome::timedOut:
      breaker->abandon(attempt);
      logger_->warn("Guest sync before archive read did not finish within {} for {}; reading rootfs as-is and skipping "
                    "guest syncs for this container until it returns or the trip expires",
                    durationText(flushTimeout), id);
      break;
    case FlushOutcome::failed:
      logger_->debug("Guest sync before archive read failed for {}: {}", id, exceptionText(error));
      break;
  }
}

asio::awaitable<void> ClientArchiveService::syncGuest(const hostservice::ContainerSnapshot& container) {
  // Starts from the init process's configuration, so settings not overridden below, whatever they
  // are, carry over to the sync.
  auto configuration = container.configuration.initProcess;
  configuration.executable = "/bin/sync";
  configuration.arguments.clear();
  configuration.workingDirectory = "/";
  configuration.terminal = false;
  configuration.user = hostservice::ProcessUser{};
  const auto id = container.configuration.id;
  // A fresh id per call keeps syncs of the same container from clashing when two reads overlap.
  const auto processId = newUUID(false);
  auto create = [&](hostservice::ContainerClient& c) {
    return c.createProcess(id, processId, configuration, hostservice::Stdio());
  };
  auto process = co_await client_->withClient(create);
  co_await process->start();
  auto status = co_await process->wait();
  if (status != 0) throw GuestSyncExitError(status);
}

// ---- reads

std::uint32_t ClientArchiveService::goFileMode(std::uint32_t posixMode) {
  // Converts to Go's FileMode layout, where the nine permission bits are the same but the others
  // sit elsewhere. A directory of octal 40755 becomes 0x80000000 | 0x1ED = 2147484141.
  std::uint32_t mode = posixMode & 0x1FF;
  if (posixMode & 0x200) mode |= 0x00100000;
  if (posixMode & 0x400) mode |= 0x00400000;
  if (posixMode & 0x800) mode |= 0x00800000;
  // The type field holds one value, not flags, hence a switch. A regular file (0x8000) takes the
  // default and gets no type bit; a character device sets both the device and the character bit.
  switch (posixMode & 0xF000) {
    case 0x1000: mode |= 0x02000000; break;
    case 0x2000: mode |= 0x04200000; break;
    case 0x4000: mode |= 0x80000000; break;
    case 0x6000: mode |= 0x04000000; break;
    case 0xA000: mode |= 0x08000000; break;
    case 0xC000: mode |= 0x01000000; break;
    default: break;
  }
  return mode;
}

// Formats in the host's time zone, with "Z" for a zero offset. An offset of 19800 s gives
// "+05:30".
std::string ClientArchiveService::dockerPathStatTimestamp(std::int64_t secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, as division would otherwise give negative hours and minutes:
  // -12600 s becomes 12600 and prints "-03:30".
  offset = offset < 0 ? -offset : offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

namespace {

PathStat pathStatOf(const ext4::Reader& reader, const std::string& normalized, const ext4::Stat& stat) {
  PathStat result;
  result.name = lastComponent(normalized);
  result.size = static_cast<std::int64_t>(stat.inode.size);
  result.mode = ClientArchiveService::goFileMode(stat.inode.mode);
  result.mtime = ClientArchiveService::dockerPathStatTimestamp(stat.inode.mtime);
  if (stat.inode.isSymlink()) {
    try {
      result.linkTarget = reader.readLink(normalized);
    } catch (const std::exception&) {
      // A link whose target cannot be read still gets its stat, with an empty linkTarget.
      result.linkTarget.clear();
    }
  }
  return result;
}

// A HostError counts as not found; other exceptions pass through to the caller.
bool resolves(const ext4::Reader& reader, const std::string& path, bool followLinks) {
  try {
    reader.resolve(path, followLinks);
    return true;
  } catch (const hostservice::HostError&) {
    return false;
  }
}

}  // namespace

PathStat ClientArchiveService::statInImage(const fs::path& image, const std::string& path) {
  ext4::Reader reader(image);
  if (!resolves(reader, path, true)) throw ClientArchiveError::pathNotFound(path);
  return pathStatOf(reader, path, reader.stat(path, true));
}

ArchiveRead ClientArchiveService::prepareArchiveOfPath(const fs::path& image, const std::string& path) {
  auto reader = std::make_shared<ext4::Reader>(image);
  // Fails only if both lookups do, so a link whose target is missing can still be archived as a
  // link.
  if (!resolves(*reader, path, true) && !resolves(*reader, path, false)) throw ClientArchiveError::pathNotFound(path);
  ext4::Stat stat;
  try {
    stat = reader->stat(path, false);
  } catch (const hostservice::HostError&) {
    stat = reader->stat(path, true);
  }
  ArchiveRead read;
  read.stat = pathStatOf(*reader, path, stat);
  ext4::TreeExportOptions options;
  std::string name = read.stat.name;
  if (stat.inode.isDirectory()) {
    // Directories come as "./" followed by the directory under its own name ("/": its content).
    options.skipSpecialFiles = true;
    options.dotEntry = ext4::TreeExportOptions::DotEntry{0755, ::getuid(), ::getgid(), std::time(nullptr)};
    if (name == "/") name.clear();
  }
  // The closure shares ownership of the reader and copies the rest, so it can run after this
  // function has returned. The descriptor stays the caller's.
  read.writeTar = [reader, path, name, options](int fd) { reader->exportTree(path, name, fd, options); };
  return read;
}

PathStat ClientArchiveService::writeArchiveOfPath(const fs::path& image, const std::string& path, const fs::path& tarFile) {
  auto read = prepareArchiveOfPath(image, path);
  // Opened after the path has been found, so asking for a missing path neither creates nor
  // truncates the file.
  hostservice::UniqueFd out(::open(tarFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + tarFile.string());
  read.writeTar(out.get());
  return read.stat;
}

// The arguments are taken by value because the coroutine suspends; references could dangle before
// the pool work runs.
asio::awaitable<PathStat> ClientArchiveService::statPath(hostservice::ContainerSnapshot container, std::string path) {
  co_await flushIfRunning(container);
  auto normalized = normalizePath(std::move(path));
  auto work = [this, container, normalized] { return statInImage(resolveRootfsPath(container), normalized); };
  co_return co_await runOnPool(archive_detail::blockingPool(), work);
}

asio::awaitable<ArchiveRead> ClientArchiveService::getArchive(hostservice::ContainerSnapshot container, std::string path) {
  co_await flushIfRunning(container);
  auto normalized = normalizePath(std::move(path));
  auto work = [this, container, normalized] { return prepareArchiveOfPath(resolveRootfsPath(container), normalized); };
  co_return co_await runOnPool(archive_detail::blockingPool(), work);
}

asio::awaitable<fs::path> ClientArchiveService::exportRootfs(hostservice::ContainerSnapshot container) {
  // What the guest still caches would be missing from the image otherwise.
  co_await flushIfRunning(container);
  auto containerId = container.configuration.id;
  // Takes the container's own image with no fallback to the configured source, so a container that
  // has none fails with rootfsNotFound.
  auto image = imagePath(containerId);
  auto work = [image, containerId]() -> fs::path {
    if (!isFile(image)) throw ClientArchiveError::rootfsNotFound(containerId);
    auto tarFile = WorkFiles::root() / ("export-" + newUUID(true) + ".tar");
    try {
      ext4::Reader(image).exportTar(tarFile);
    } catch (const std::exception& e) {
      // Drops the partial tar before the error is passed on; after success the file belongs to the
      // caller, who has to remove it.
      removeQuietly(tarFile);
      throw ClientArchiveError::operationFailed("failed to read rootfs of " + containerId + ": " + e.what());
    }
    return tarFile;
  };
  co_return co_await runOnPool(archive_detail::blockingPool(), work);
}

}  // namespace keelbridge
