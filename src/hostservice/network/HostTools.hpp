#pragma once
// What the Linux side of networks shares: host programs run without a shell, and flocks on the
// host-wide files that daemons of one host coordinate through.

#include <hostservice/UniqueFd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hostservice::network::detail {

using Clock = std::chrono::steady_clock;

struct Result {
  int status = -1;
  std::string output;      // standard output and error together
  bool truncated = false;  // more than the caller's bound came
};

// The first of `candidates` that is executable; else the last one's file name (found on PATH).
std::string findProgram(std::initializer_list<const char*> candidates);

// Runs `argv` (argv[0] a path or a name on PATH). Output beyond `maxOutput` bytes is read and
// dropped. `input` (up to 1 MiB) is the program's standard input; else that is /dev/null.
Result run(const std::vector<std::string>& argv, std::size_t maxOutput = 64 * 1024, const std::string* input = nullptr);

// The words of `argv` joined by spaces, for messages.
std::string describe(const std::vector<std::string>& argv);

// flock(`operation`) on `fd`, retried without blocking until `deadline`: another daemon of the
// host never holds this one for longer. False when the deadline passed first.
bool lockBefore(int fd, int operation, Clock::time_point deadline, const std::filesystem::path& path);

long long millisecondsSince(Clock::time_point start);

// An exclusive flock on a file, held for the object's life; waiting for it gives up after
// `wait`, naming the file and the time waited. The file holds a count of the holds under which
// the host's addresses changed (see bumpGeneration()).
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The count in the file at `path` (0 when there is none yet), read without the lock.
  static std::uint64_t generation(const std::filesystem::path& path);
  std::uint64_t generation() const;
  void bumpGeneration();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  Clock::time_point acquired_;
};

}  // namespace hostservice::network::detail
