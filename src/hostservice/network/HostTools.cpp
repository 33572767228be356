/*
 * Starts host programs with posix_spawnp, gathers what they print through a pipe, and takes flocks
 * that other processes of the host respect. run() returns only after the output has ended and the
 * program has been reaped. A FileLock is built on lockBefore(): its constructor either holds the
 * lock or throws, and closing its descriptor lets go. The locked file also carries a counter that
 * a holder raises, so a waiter can compare it before and after its wait to learn whether the host
 * changed meanwhile.
 */
#include "HostTools.hpp"

#include <hostservice/Error.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace hostservice::network::detail {
namespace fs = std::filesystem;

// With no executable candidate the bare name is left for posix_spawnp to look up: "/usr/bin/ip",
// "/bin/ip" gives "ip".
std::string findProgram(std::initializer_list<const char*> candidates) {
  std::string last;
  for (const char* p : candidates) {
    if (::access(p, X_OK) == 0) return p;
    last = p;
  }
  return fs::path(last).filename().string();
}

Result run(const std::vector<std::string>& argv, std::size_t maxOutput, const std::string* input) {
  UniqueFd inputRead;
  if (input) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "pipe: " + std::string(std::strerror(errno)));
    inputRead = UniqueFd(in[0]);
    UniqueFd inputWrite(in[1]);
    // All of it goes into the pipe before the program runs (a pipe holds 64 KiB unless widened).
    if (input->size() > 64 * 1024) ::fcntl(inputWrite.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(input->size(), 1 << 20)));
    // The size is tested first, so input over 1 MiB throws before a byte is written; a short write
    // throws too, so no program starts on part of its commands. inputWrite closes with this block,
    // which gives the program its end of file.
    if (input->size() > (1 << 20) || ::write(inputWrite.get(), input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      throw HostError(ErrorCode::internalError, "cannot hand commands to " + argv[0]);
  }
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start; an inherited write
  // end would delay the end of file below. The dup2 copies on 1 and 2 stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputRead)
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before the read loop, or read() would never report
  // the end.
  inputRead.reset();
  ::close(fds[1]);
  // posix_spawnp returns the error number itself.
  if (rc != 0) {
    ::close(fds[0]);
    throw HostError(ErrorCode::internalError, "cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  Result result;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n > 0) {
      // With maxOutput 65536 and 65000 bytes held, room is 536: a 4096-byte chunk adds 536 and
      // sets truncated. Reading goes on regardless, so the program never blocks on a full pipe.
      auto room = maxOutput - std::min(maxOutput, result.output.size());
      result.truncated |= static_cast<std::size_t>(n) > room;
      result.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal reads as in a shell: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Polls because a blocking flock takes no deadline. Even a deadline already past gets one try.
bool lockBefore(int fd, int operation, Clock::time_point deadline, const fs::path& path) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      throw HostError(ErrorCode::internalError, "cannot lock " + path.string() + ": " + std::strerror(errno));
    if (Clock::now() >= deadline) return false;
    // Pauses double from 200 µs up to 10 ms, cut to the time left so that a last try falls near
    // the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds wait)
    : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (!fd_) throw HostError(ErrorCode::internalError, "cannot open " + path.string() + ": " + std::strerror(errno));
  const auto start = Clock::now();
  if (!lockBefore(fd_.get(), LOCK_EX, start + wait, path))
    throw HostError(ErrorCode::timeout, "another daemon of this host held " + path.string() + " for more than " +
                                            std::to_string(millisecondsSince(start)) + " ms; try again");
  acquired_ = Clock::now();
  if (auto waited = millisecondsSince(start); waited >= 1000)
    spdlog::warn("waited {} ms for {}", waited, path.string());
  else
    spdlog::debug("waited {} ms for {}", waited, path.string());
}

// Runs before fd_ is destroyed, so the lock is still held while this is logged.
FileLock::~FileLock() { spdlog::debug("held {} for {} ms", path_.string(), millisecondsSince(acquired_)); }

namespace {
std::uint64_t generationOf(int fd) {
  std::uint64_t value = 0;
  // A newly created file is empty, so the short read counts as 0.
  return ::pread(fd, &value, sizeof value, 0) == static_cast<ssize_t>(sizeof value) ? value : 0;
}
}  // namespace

std::uint64_t FileLock::generation(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? generationOf(fd.get()) : 0;
}

std::uint64_t FileLock::generation() const { return generationOf(fd_.get()); }

// Reading and writing are two steps; the exclusive lock keeps two daemons from both turning 5 into
// 6. A failed write only warns, as ~HeldSubnets calls this and must not throw.
void FileLock::bumpGeneration() {
  const auto next = generation() + 1;
  if (::pwrite(fd_.get(), &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next))
    spdlog::warn("cannot count a change of the host's addresses in {}: {}", path_.string(), std::strerror(errno));
}

}  // namespace hostservice::network::detail
