// The init of a container run with an init: PID 1, started as any container process (its user,
// capabilities, bounding set and filter), which runs the command it is given as its only child.
//   /sbin/docker-init [--] PROGRAM [ARGUMENT...]
// The child runs in a process group of its own, which takes the terminal's foreground where
// standard input is one. Every signal the init gets but the ones the kernel raises for a fault
// is forwarded to the child; every process that ends in the container is reaped; when the child
// ends, the init ends with its exit code (128 + N when signal N killed it).
// Built statically: it runs in whatever root the container has.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Raised by the kernel at a fault of the process itself: left to their default.
constexpr int kFaults[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGSYS};
// Stopped for a terminal the init does not read or write: ignored, never forwarded.
constexpr int kTerminalStops[] = {SIGTTIN, SIGTTOU};

struct Saved {
  sigset_t mask;
  struct sigaction stops[2];
};

[[noreturn]] void runChild(char** argv, const Saved& saved) {
  // Its own group, in the foreground of a terminal (SIGTTOU is still ignored here).
  if (::setpgid(0, 0) != 0) {
    ::fprintf(stderr, "init: setpgid: %s\n", ::strerror(errno));
    ::_exit(1);
  }
  if (::isatty(STDIN_FILENO) && ::tcsetpgrp(STDIN_FILENO, ::getpgrp()) != 0 && errno != ENOTTY && errno != ENXIO) {
    ::fprintf(stderr, "init: tcsetpgrp: %s\n", ::strerror(errno));
    ::_exit(1);
  }
  for (int i = 0; i < 2; ++i) ::sigaction(kTerminalStops[i], &saved.stops[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
  int error = ENOENT;
  if (::getenv("PATH") || ::strchr(argv[0], '/')) {
    ::execvp(argv[0], argv);
    error = errno;
  } else {
    // Looked up where a container's process is looked up without a PATH of its own.
    static const char* const kDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    char path[4096];
    for (const char* directory : kDirectories) {
      if (::snprintf(path, sizeof path, "%s/%s", directory, argv[0]) >= static_cast<int>(sizeof path)) continue;
      ::execv(path, argv);
      if (errno == EACCES) error = EACCES;
      else if (errno != ENOENT && errno != ENOTDIR) {
        error = errno;
        break;
      }
    }
  }
  ::fprintf(stderr, "init: exec %s failed: %s\n", argv[0], ::strerror(error));
  ::_exit(error == ENOENT ? 127 : error == EACCES ? 126 : 1);
}

int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && ::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    ::fprintf(stderr, "usage: %s [--] PROGRAM [ARGUMENT...]\n", argc > 0 ? argv[0] : "init");
    return 1;
  }

  Saved saved;
  sigset_t forwarded;
  ::sigfillset(&forwarded);
  for (int signal : kFaults) ::sigdelset(&forwarded, signal);
  for (int signal : kTerminalStops) ::sigdelset(&forwarded, signal);
  if (::sigprocmask(SIG_SETMASK, &forwarded, &saved.mask) != 0) return 1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int i = 0; i < 2; ++i)
    if (::sigaction(kTerminalStops[i], &ignore, &saved.stops[i]) != 0) return 1;

  const pid_t child = ::fork();
  if (child < 0) {
    ::fprintf(stderr, "init: fork: %s\n", ::strerror(errno));
    return 1;
  }
  if (child == 0) runChild(argv + first, saved);

  for (;;) {
    siginfo_t info;
    // A second at most, so that no child that ended unseen waits long to be reaped.
    const timespec wait{1, 0};
    const int signal = ::sigtimedwait(&forwarded, &info, &wait);
    if (signal > 0 && signal != SIGCHLD && ::kill(child, signal) != 0 && errno != ESRCH)
      ::fprintf(stderr, "init: cannot forward signal %d: %s\n", signal, ::strerror(errno));
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      if (ended == child) return statusCode(status);
    }
  }
}
