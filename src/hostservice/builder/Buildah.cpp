/*
 * Forks a child that execs buildah with its output on a pipe, hands that output to the caller line
 * by line while gathering it whole, and folds the wait status into one number. The run without a
 * callback takes the same path, and the version query goes through it once. A run whose pipe or
 * fork failed keeps the default status of -1, with the reason as its text.
 */
#include "Buildah.hpp"

#include "Storage.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace builderd {

BuildahOutput runBuildah(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine,
                         bool mergeErrors, const BuildahPlace* place) {
  int pipefd[2];
  BuildahOutput out;
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.text = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kBuildah));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    // Without this the child's errors go wherever the builder's own go, and the text holds
    // standard output alone.
    if (mergeErrors) ::dup2(pipefd[1], 2);
    ::setenv("BUILDAH_ISOLATION", "oci", 1);
    ::setenv("CONTAINERS_STORAGE_CONF", kStorageConfig, 1);
    if (place) {
      ::setenv("TMPDIR", place->runFiles.c_str(), 1);
      // A descriptor of 0 or more is joined, -1 gets a new namespace. A failure ends the child
      // here, so that buildah never runs in the builder's network.
      if (place->network >= 0 ? ::setns(place->network, CLONE_NEWNET) != 0 : ::unshare(CLONE_NEWNET) != 0) {
        std::perror("buildah's network");
        ::_exit(127);
      }
    }
    ::execv(kBuildah, argv.data());
    std::perror("exec buildah");
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    out.text = std::string("fork: ") + std::strerror(errno);
    return out;
  }
  std::string pending;
  char buffer[8192];
  for (;;) {
    auto n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read can end in the middle of a line: "ab\ncd" and then "e\n" give "ab" and "cde".
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      onLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) onLine(pending);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137, as a shell reports it.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

BuildahOutput runBuildah(const std::vector<std::string>& args, bool mergeErrors) {
  return runBuildah(args, [](const std::string&) {}, mergeErrors);
}

std::string lastLines(const std::string& text) {
  auto end = text.find_last_not_of("\n ");
  if (end == std::string::npos) return "";
  auto trimmed = text.substr(0, end + 1);
  auto start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Asked once: every build's connection asks for it.
std::string buildahVersion() {
  // A failed first run is kept as well: "unknown" then stays until the process ends.
  static const std::string version = [] {
    auto out = runBuildah({"--version"});
    return out.status == 0 ? lastLines(out.text) : std::string("unknown");
  }();
  return version;
}

}  // namespace builderd
