#pragma once
// What the runtime's files share: the state behind Runtime, Container and Process (Runtime.cpp,
// Container.cpp, Process.cpp, ProcessStdio.cpp, Launch.cpp, Copies.cpp, Statistics.cpp), and a
// few helpers more than one of them uses.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cgroups.hpp"
#include "FileSystemCalls.hpp"
#include "Host.hpp"
#include "Relay.hpp"
#include "Supervisor.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime {

namespace detail {

struct Launch;  // Launch.hpp

inline constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

// What /proc/<pid>/ns/<name> links to; empty when it cannot be read.
std::string nsLink(int pid, const char* name);

// Runs `body` with this thread moved into the namespace `nsFd` of `type`, and
// moves it back. Failing to move back would leave a pool thread in a
// container's namespace, which is not recoverable.
template <class Body>
auto inThreadNamespace(int nsFd, int type, const char* self, Body&& body) {
  Fd saved(::open(self, O_RDONLY | O_CLOEXEC));
  if (!saved) failErrno(ErrorCode::internalError, std::string("cannot open ") + self, errno);
  if (::setns(nsFd, type) != 0) failErrno(ErrorCode::internalError, "cannot enter the container's namespace", errno);
  struct Restore {
    int fd, type;
    ~Restore() {
      if (::setns(fd, type) != 0) std::terminate();
    }
  } restore{saved.get(), type};
  return body();
}

}  // namespace detail

struct Runtime::Impl {
  Options options;
  detail::CgroupHost cgroupHost;
  std::mutex mutex;
  std::unique_ptr<detail::Supervisor> loop;
  std::vector<std::weak_ptr<Container::Impl>> containers;
  Fd devNull;
  std::jthread spaceChecks;  // see ImageGrowth.hpp; absent when the interval is 0
  std::unique_ptr<detail::FileSystemCalls> fileSystemCalls;
  // A start wakes the space checks: a container may write at memory speed from its first moment.
  std::mutex spaceMutex;
  std::condition_variable_any spaceWake;
  bool spaceNudged = false;
  void nudgeSpaceChecks() {
    {
      std::lock_guard lock(spaceMutex);
      spaceNudged = true;
    }
    spaceWake.notify_all();
  }

  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (!loop) return false;
    loop->post(std::move(work));
    return true;
  }
};

struct Process::Impl : std::enable_shared_from_this<Process::Impl> {
  std::shared_ptr<Runtime::Impl> runtime;
  std::weak_ptr<Container::Impl> container;
  std::string id;
  ProcessSpec spec;
  bool init = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  Stdio stdio;
  bool started = false;
  bool running = false;
  bool reaped = false;
  bool isReleased = false;
  bool delivered = false;
  bool delivering = false;  // deliver() has begun: it runs once
  bool deliveryScheduled = false;
  int pid = 0;
  int status = -1;
  Fd pidfd;
  Fd master;
  Fd heldStdin;  // write end of a held-open standard input (ProcessSpec::openStdin)
  int openRelays = 0;
  std::vector<std::weak_ptr<detail::Relay>> inputRelays;  // loop thread only
  std::vector<std::function<void(int)>> callbacks;

  void start();
  void onReaped(int exitStatus);  // loop thread
  void released();                // loop thread: the run's handles are closed
  void maybeDeliver();            // loop thread
  void relayDone();               // loop thread
  void deliver();                 // loop thread
  void failStart(int exitStatus);
  void attachInput(Fd source);
  std::shared_ptr<detail::Relay> makeInputRelay(detail::Supervisor& loop, Fd source, Fd target);  // loop thread
  void inputEnded();              // loop thread
  void cancelInput();             // loop thread

  // Descriptors the child gets and the relays the parent runs.
  void prepareStdio(detail::Launch& launch, const std::shared_ptr<detail::LogSink>& log,
                    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>>& relays);
  void launched(int childPid, Fd childPidfd,
                std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays);
};

struct Container::Impl : std::enable_shared_from_this<Container::Impl> {
  std::shared_ptr<Runtime::Impl> runtime;
  ContainerSpec spec;
  std::uint64_t capabilities = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  State state = State::created;
  State stateBeforeBoot = State::created;
  bool destroyed = false;
  std::shared_ptr<Process::Impl> init;
  std::shared_ptr<detail::LogSink> log;
  std::map<std::string, std::shared_ptr<Process::Impl>> processes;
  std::vector<std::function<void(int)>> exitCallbacks;
  detail::Cgroups cgroups;
  int initPid = 0;
  std::string pidNamespace;
  // Open while running: namespaces (pid, ipc, uts, net, mnt, cgroup on v2) and the root.
  Fd nsPid, nsIpc, nsUts, nsNet, nsMnt, nsCgroup, root;
  Fd nsUser;  // with a user namespace of its own
  // With a user namespace of its own: the host's mount namespace its own was copied from, whose
  // mounts propagate into it, locked (where the host attaches more).
  Fd nsMntOuter;
  // Of the current run: its image file systems, for the calls its processes make on them.
  std::shared_ptr<const detail::ContainerImages> images;
  std::shared_ptr<const Fd> upperRoot;  // an overlay root's upper image, while it runs
  // Of the current run: the text of a file system of its that recorded errors.
  std::uint64_t run = 0;
  std::string filesystemFailure;
  bool oomKilled = false;  // of the last run

  std::filesystem::path rootfsPath() const { return spec.directory / "rootfs.ext4"; }
  std::filesystem::path logPath() const { return spec.outputLog.empty() ? spec.directory / "stdio.log" : spec.outputLog; }

  void requireRunning(std::unique_lock<std::mutex>&) const {
    if (destroyed) detail::fail(ErrorCode::notFound, "container " + spec.id + " not found");
    if (state != State::running) detail::fail(ErrorCode::invalidState, "container " + spec.id + " is not running");
  }
  Fd dupLocked(const Fd& fd) const {
    if (!fd) detail::fail(ErrorCode::invalidState, "container " + spec.id + " is not running");
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) detail::failErrno(ErrorCode::internalError, "dup failed", errno);
    return copy;
  }

  void startInit(Process::Impl& process);
  void startProcess(Process::Impl& process);
  // Its writable loop-mounted file systems while it runs, open (not O_PATH): the root and the
  // image volumes.
  std::vector<Fd> imageMounts() const;
  std::vector<Fd> initReaped();      // loop thread
  void markStopped();                // loop thread
  void notifyExit(int exitStatus);   // loop thread
};

}  // namespace hostservice::runtime
