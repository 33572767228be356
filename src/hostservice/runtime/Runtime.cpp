#include "hostservice/runtime/Runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Cgroups.hpp"
#include "Child.hpp"
#include "Host.hpp"
#include "Relay.hpp"
#include "FileSystemCalls.hpp"
#include "ImageGrowth.hpp"
#include "hostservice/detail/Elapsed.hpp"
#include <spdlog/spdlog.h>
#include "Supervisor.hpp"
#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime {

namespace fs = std::filesystem;
using detail::fail;
using detail::failErrno;
using hostservice::detail::msSince;

namespace {

constexpr auto kExitGrace = std::chrono::milliseconds(1000);
// The nice value of the thread that grows images.
constexpr int kSpaceCheckNice = -10;
// How soon the space checks look again at a container that was busy.
constexpr auto kBusyContainerLookAgain = std::chrono::milliseconds(5);
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t childTid = 0;
  std::uint64_t parentTid = 0;
  std::uint64_t exitSignal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stackSize = 0;
  std::uint64_t tls = 0;
  std::uint64_t setTid = 0;
  std::uint64_t setTidSize = 0;
  std::uint64_t cgroup = 0;
};

int statusFromWait(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string nsLink(int pid, const char* name) {
  char buffer[128];
  std::string path = "/proc/" + std::to_string(pid) + "/ns/" + name;
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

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

std::string stageText(const detail::ChildReport& report, const ProcessSpec& spec,
                      const std::vector<std::string>& mountDestinations) {
  using detail::ChildStage;
  std::string error = std::strerror(report.error);
  switch (static_cast<ChildStage>(report.stage)) {
    case ChildStage::exec:
      if (report.error == ENOENT) return "failed to find target executable " + spec.executable;
      return "failed to start target executable " + spec.executable + ": " + error;
    case ChildStage::workingDirectory:
      return "failed to change to working directory " + spec.workingDirectory + ": " + error;
    case ChildStage::user: return "failed to switch to user " + spec.user + ": " + error;
    case ChildStage::userMount:
      if (report.index >= 0 && static_cast<std::size_t>(report.index) < mountDestinations.size())
        return "failed to mount " + mountDestinations[static_cast<std::size_t>(report.index)] + ": " + error;
      return "failed to mount: " + error;
    case ChildStage::sysctl: return "failed to set a sysctl: " + error;
    case ChildStage::network: return "failed to set up the network namespace: " + error;
    case ChildStage::rootMount:
    case ChildStage::pivotRoot: return "failed to set up the root file system: " + error;
    case ChildStage::systemMount: return "failed to mount /proc or /dev: " + error;
    case ChildStage::readOnlyRoot: return "failed to make the root file system read-only: " + error;
    case ChildStage::joinNamespace:
    case ChildStage::chroot: return "failed to enter the container: " + error;
    case ChildStage::capabilities: return "failed to set capabilities: " + error;
    case ChildStage::rlimit: return "failed to set resource limits: " + error;
    case ChildStage::fileSystemCalls: return "failed to serve the process's file system calls: " + error;
    default: return "failed to start process: " + error;
  }
}

ErrorCode stageCode(const detail::ChildReport& report) {
  using detail::ChildStage;
  auto stage = static_cast<ChildStage>(report.stage);
  if (stage == ChildStage::exec && report.error == ENOENT) return ErrorCode::notFound;
  if (stage == ChildStage::exec || stage == ChildStage::workingDirectory || stage == ChildStage::user ||
      stage == ChildStage::userMount || stage == ChildStage::sysctl)
    return ErrorCode::invalidArgument;
  return ErrorCode::internalError;
}

// Status a process gets when it never ran.
int statusForFailedStart(const HostError& error) {
  std::string text = error.what();
  if (text.find("failed to find target executable") != std::string::npos) return 127;
  if (text.find("failed to start target executable") != std::string::npos) return 126;
  return -1;
}

std::vector<std::string> withHome(std::vector<std::string> environment, const std::string& home) {
  for (const auto& entry : environment)
    if (entry.starts_with("HOME=")) return environment;
  environment.push_back("HOME=" + home);
  return environment;
}

// Everything a clone needs, owned by the parent until the child has exec'd.
struct Launch {
  std::vector<std::string> argvStore, envStore, candidateStore;
  std::vector<char*> argv, envp;
  std::vector<const char*> candidates;
  std::vector<gid_t> groups;
  std::vector<detail::ChildRlimit> rlimits;
  std::vector<Fd> cgroupFds;
  std::vector<int> cgroupRaw;
  std::vector<std::string> cgroupPaths, cgroupLinks;
  std::vector<detail::ChildCgroupFolder> cgroupFolders;
  std::vector<Fd> cgroupFolderFds;
  Fd joinCgroup;
  std::vector<std::string> mountDestinations;
  std::vector<detail::ChildMount> mounts;
  std::vector<Fd> mountFds;
  std::vector<std::string> sysctlPaths, sysctlValues;
  std::vector<detail::ChildSysctl> sysctls;
  std::string hostname, rootDir, shmOptions, workingDirectory;
  Fd rootMount, netns, rootFd, devpts;
  Fd joinFds[5];
  // Process side of the stdio, closed in the parent once the child runs.
  Fd childIn, childOut, childErr, ttySlave;
  detail::ChildPlan plan;

  void setCommand(const ProcessSpec& spec, const detail::ResolvedUser& user, std::vector<std::string> candidatesIn,
                  std::uint64_t capabilities) {
    argvStore.push_back(spec.executable);
    argvStore.insert(argvStore.end(), spec.arguments.begin(), spec.arguments.end());
    envStore = withHome(spec.environment, user.home);
    candidateStore = std::move(candidatesIn);
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& c : candidateStore) candidates.push_back(c.c_str());
    groups = user.groups;
    for (const auto& limit : spec.rlimits) {
      auto resource = detail::rlimitResource(limit.kind);
      if (!resource) fail(ErrorCode::invalidArgument, "unknown resource limit " + limit.kind);
      auto value = [](std::uint64_t v) { return v == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(v); };
      rlimits.push_back({*resource, {value(limit.soft), value(limit.hard)}});
    }
    workingDirectory = spec.workingDirectory.empty() ? "/" : spec.workingDirectory;
    plan.workingDirectory = workingDirectory.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.candidates = candidates.data();
    plan.candidateCount = static_cast<int>(candidates.size());
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.groups = groups.data();
    plan.groupCount = static_cast<int>(groups.size());
    plan.rlimits = rlimits.data();
    plan.rlimitCount = static_cast<int>(rlimits.size());
    plan.capabilities = capabilities;
    plan.lastCapability = detail::lastCapability();
  }

  void setCgroups(std::vector<Fd> fds) {
    cgroupFds = std::move(fds);
    for (auto& fd : cgroupFds) cgroupRaw.push_back(fd.get());
    plan.cgroupProcFds = cgroupRaw.data();
    plan.cgroupProcCount = static_cast<int>(cgroupRaw.size());
  }

  // The container's own view of its cgroups under /sys/fs/cgroup.
  void setCgroupView(const detail::Cgroups& cgroups, const detail::CgroupHost& host) {
    if (cgroups.unified()) {
      plan.cgroupNamespace = true;
      return;
    }
    auto folders = cgroups.view(host);
    cgroupPaths.reserve(folders.size());
    cgroupLinks.reserve(folders.size());
    for (const auto& folder : folders) {
      cgroupPaths.push_back("/sys/fs/cgroup/" + folder.name);
      detail::ChildCgroupFolder entry{cgroupPaths.back().c_str()};
      if (folder.directory.empty()) {
        cgroupLinks.push_back(folder.linkTarget);
        entry.linkTarget = cgroupLinks.back().c_str();
      } else {
        bool isFile = false;
        cgroupFolderFds.push_back(detail::mountBind(folder.directory, {"ro", "nosuid", "nodev", "noexec"}, isFile));
        entry.sourceFd = cgroupFolderFds.back().get();
      }
      cgroupFolders.push_back(entry);
    }
    plan.cgroupFolders = cgroupFolders.data();
    plan.cgroupFolderCount = static_cast<int>(cgroupFolders.size());
  }
};

std::string describeSignal(int signal) { return std::to_string(signal) + " (" + signalName(signal) + ")"; }

}  // namespace

// ---------------------------------------------------------------------------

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
  void prepareStdio(Launch& launch, const std::shared_ptr<detail::LogSink>& log,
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
  // Of the current run: its image file systems, for the calls its processes make on them.
  std::shared_ptr<const detail::ContainerImages> images;
  // Of the current run: the text of a file system of its that recorded errors.
  std::uint64_t run = 0;
  std::string filesystemFailure;

  fs::path rootfsPath() const { return spec.directory / "rootfs.ext4"; }
  fs::path logPath() const { return spec.outputLog.empty() ? spec.directory / "stdio.log" : spec.outputLog; }

  void requireRunning(std::unique_lock<std::mutex>&) const {
    if (destroyed) fail(ErrorCode::notFound, "container " + spec.id + " not found");
    if (state != State::running) fail(ErrorCode::invalidState, "container " + spec.id + " is not running");
  }
  Fd dupLocked(const Fd& fd) const {
    if (!fd) fail(ErrorCode::invalidState, "container " + spec.id + " is not running");
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) failErrno(ErrorCode::internalError, "dup failed", errno);
    return copy;
  }

  void startInit(Process::Impl& process);
  void startProcess(Process::Impl& process);
  std::vector<Fd> initReaped();      // loop thread
  void markStopped();                // loop thread
  void notifyExit(int exitStatus);   // loop thread
};

// --- Process::Impl ----------------------------------------------------------

void Process::Impl::prepareStdio(
    Launch& launch, const std::shared_ptr<detail::LogSink>& log,
    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>>& relays) {
  Stdio handed = std::move(stdio);
  for (Fd* fd : {&handed.in, &handed.out, &handed.err}) setCloseOnExec(fd->get());
  auto self = shared_from_this();
  // Output relays hold back the exit status until they drain; the input relay
  // of a terminal is cut when the process has gone.
  auto relay = [&](Fd source, Fd target, std::shared_ptr<detail::LogSink> sink, bool output = true) {
    if (output) ++openRelays;
    auto s = std::make_shared<Fd>(std::move(source));
    auto t = std::make_shared<Fd>(std::move(target));
    relays.push_back([s, t, sink, self, output](detail::Supervisor& loop) {
      if (!output) return self->makeInputRelay(loop, std::move(*s), std::move(*t));
      return std::make_shared<detail::Relay>(loop, std::move(*s), std::move(*t), sink, [self] { self->relayDone(); });
    });
  };

  if (spec.terminal) {
    // In the container's own devpts instance, so that the container can name its terminal:
    // the instance about to be mounted for an init process, the mounted one for the others.
    detail::Terminal terminal;
    try {
      terminal = launch.devpts ? detail::openTerminal(launch.devpts.get(), "ptmx")
                               : detail::openTerminal(launch.rootFd.get(), "/dev/pts/ptmx");
    } catch (const HostError& error) {
      auto owner = container.lock();
      spdlog::warn("container {}: process {}: {}", owner ? owner->spec.id : std::string("?"), id, error.what());
      throw;
    }
    Fd& ptmx = terminal.master;
    launch.ttySlave = std::move(terminal.peer);
    if (spec.terminalSize) {
      winsize size{spec.terminalSize->rows, spec.terminalSize->columns, 0, 0};
      ::ioctl(ptmx.get(), TIOCSWINSZ, &size);
    }
    launch.plan.ttySlaveFd = launch.ttySlave.get();
    relay(Fd(::fcntl(ptmx.get(), F_DUPFD_CLOEXEC, 3)), std::move(handed.out), log);
    if (handed.in) relay(std::move(handed.in), Fd(::fcntl(ptmx.get(), F_DUPFD_CLOEXEC, 3)), nullptr, false);
    std::lock_guard lock(mutex);
    master = std::move(ptmx);
    return;
  }

  if (init && spec.openStdin) {
    // The process reads from a pipe held open here; input handed in is fed into it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
    launch.childIn.reset(fds[0]);
    Fd held(fds[1]);
    if (handed.in) relay(std::move(handed.in), Fd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 3)), nullptr, false);
    std::lock_guard lock(mutex);
    heldStdin = std::move(held);
  } else {
    launch.childIn = std::move(handed.in);
  }
  launch.plan.stdinFd = launch.childIn.get();
  if (!log) {
    // Without a log nothing needs copying: the process writes to the handed descriptors.
    launch.childOut = std::move(handed.out);
    launch.childErr = std::move(handed.err);
  } else {
    auto pipeFor = [&](Fd target, Fd& childEnd) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
      Fd readEnd(fds[0]);
      childEnd.reset(fds[1]);
      ::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20);
      relay(std::move(readEnd), std::move(target), log);
    };
    if (!handed.out && !handed.err) {
      pipeFor(Fd(), launch.childOut);
      launch.childErr.reset(::fcntl(launch.childOut.get(), F_DUPFD_CLOEXEC, 3));
    } else {
      pipeFor(std::move(handed.out), launch.childOut);
      pipeFor(std::move(handed.err), launch.childErr);
    }
  }
  launch.plan.stdoutFd = launch.childOut.get();
  launch.plan.stderrFd = launch.childErr.get();
}

namespace {

// Clones the child described by `plan`; with `pidNamespace` the child is made
// in that PID namespace. Throws the child's report as a HostError. With `calls` (serving), the
// child traps a few file system calls (FileSystemCalls.hpp), whose listener it then serves.
int spawn(Launch& launch, std::uint64_t flags, int pidNamespace, Fd& pidfd, const ProcessSpec& spec,
          detail::FileSystemCalls* calls, std::shared_ptr<const detail::ContainerImages> images) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
  Fd reportRead(fds[0]), reportWrite(fds[1]);
  launch.plan.reportFd = reportWrite.get();
  Fd listenerRead, listenerWrite;
  if (calls && detail::trappedCallsFilter()) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      failErrno(ErrorCode::internalError, "cannot create a socket pair", errno);
    listenerRead.reset(fds[0]);
    listenerWrite.reset(fds[1]);
    launch.plan.filter = detail::trappedCallsFilter();
    launch.plan.listenerSocket = listenerWrite.get();
  }

  auto clone = [&]() -> long {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int childPidfd = -1;
    CloneArgs args;
    args.flags = flags | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&childPidfd);
    args.exitSignal = 0;  // no SIGCHLD to the daemon: exits are seen through the pidfd
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) detail::runChild(launch.plan);
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    if (pid > 0) pidfd.reset(childPidfd);
    return pid;
  };
  long pid = pidNamespace >= 0
                 ? inThreadNamespace(pidNamespace, CLONE_NEWPID, "/proc/thread-self/ns/pid_for_children", clone)
                 : clone();
  if (pid < 0) {
    // A PID namespace whose init has gone takes no new members.
    if (pidNamespace >= 0 && errno == ENOMEM) fail(ErrorCode::invalidState, "the container is not running");
    failErrno(ErrorCode::internalError, "cannot create process", errno);
  }
  reportWrite.reset();
  listenerWrite.reset();
  // The child waits until its listener is served, or ends (it failed before, or it fails the
  // start with what this gives it).
  if (listenerRead) {
    const int error = calls->acceptListener(listenerRead.get(), images ? std::move(images)
                                                                       : std::make_shared<const detail::ContainerImages>());
    if (error && error != EPIPE) spdlog::warn("cannot serve a new process's file system calls: {}", std::strerror(error));
  }

  detail::ChildReport report;
  std::size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return static_cast<int>(pid);
  // The child failed before exec and exits with 127; collect it.
  siginfo_t info{};
  ::waitid(kPidfdIdType, static_cast<id_t>(pidfd.get()), &info, WEXITED | __WALL);
  pidfd.reset();
  if (got < sizeof report) fail(ErrorCode::internalError, "process setup failed");
  fail(stageCode(report), stageText(report, spec, launch.mountDestinations));
}

class PidWatch : public detail::Watch {
 public:
  PidWatch(detail::Supervisor& loop, std::shared_ptr<Process::Impl> process, int fd)
      : loop_(loop), process_(std::move(process)), fd_(fd) {}
  void onReady(std::uint32_t) override {
    if (done_) return;
    siginfo_t info{};
    int status = -1;
    if (::waitid(kPidfdIdType, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | __WALL) == 0) {
      if (info.si_pid == 0) return;
      status = statusFromWait(info);
    } else if (errno == EINTR) {
      return;
    }
    done_ = true;
    loop_.remove(fd_);
    auto process = process_;
    loop_.drop(this);
    process->onReaped(status);
  }

 private:
  detail::Supervisor& loop_;
  std::shared_ptr<Process::Impl> process_;
  int fd_;
  bool done_ = false;
};

}  // namespace

void Process::Impl::launched(
    int childPid, Fd childPidfd,
    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays) {
  int rawPidfd;
  {
    std::lock_guard lock(mutex);
    pid = childPid;
    pidfd = std::move(childPidfd);
    rawPidfd = pidfd.get();
    running = true;
  }
  auto self = shared_from_this();
  bool posted = runtime->post([self, rawPidfd, relays = std::move(relays)] {
    auto& loop = *self->runtime->loop;
    for (auto& make : relays) make(loop)->begin();
    auto watch = std::make_shared<PidWatch>(loop, self, rawPidfd);
    loop.keep(watch);
    loop.add(rawPidfd, EPOLLIN, watch.get());
  });
  if (!posted) fail(ErrorCode::invalidState, "the runtime has shut down");
}

void Process::Impl::start() {
  {
    std::lock_guard lock(mutex);
    if (started) fail(ErrorCode::invalidState, "process " + id + " was already started");
    started = true;
  }
  auto owner = container.lock();
  if (!owner) fail(ErrorCode::notFound, "container of process " + id + " not found");
  try {
    if (init)
      owner->startInit(*this);
    else
      owner->startProcess(*this);
  } catch (const HostError& error) {
    failStart(statusForFailedStart(error));
    throw;
  } catch (const std::exception& error) {
    failStart(-1);
    throw HostError(ErrorCode::internalError, error.what());
  }
}

void Process::Impl::failStart(int exitStatus) {
  {
    std::lock_guard lock(mutex);
    stdio = Stdio{};
    master.reset();
    heldStdin.reset();
    openRelays = 0;
  }
  auto self = shared_from_this();
  if (!runtime->post([self, exitStatus] { self->onReaped(exitStatus); })) {
    std::lock_guard lock(mutex);
    delivered = true;
    status = exitStatus;
    cv.notify_all();
  }
}

void Process::Impl::onReaped(int exitStatus) {
  std::vector<Fd> handles;
  {
    std::lock_guard lock(mutex);
    reaped = true;
    running = false;
    status = exitStatus;
    pidfd.reset();
  }
  auto owner = init ? container.lock() : nullptr;
  if (owner) handles = owner->initReaped();
  if (handles.empty()) {
    released();
    return;
  }
  // Closing the last handles on the container's namespaces unmounts its file
  // systems (a journal flush); that happens off the loop, and the exit is
  // reported only once it is done.
  auto self = shared_from_this();
  std::thread([self, handles = std::move(handles)]() mutable {
    handles.clear();
    self->runtime->post([self] { self->released(); });
  }).detach();
}

void Process::Impl::released() {
  {
    std::lock_guard lock(mutex);
    isReleased = true;
  }
  maybeDeliver();
}

void Process::Impl::maybeDeliver() {
  std::unique_lock lock(mutex);
  if (!reaped || !isReleased || delivered) return;
  if (openRelays == 0) {
    lock.unlock();
    deliver();
  } else if (!deliveryScheduled) {
    deliveryScheduled = true;
    lock.unlock();
    // Output that outlives the process (a child still holds the pipe, or the
    // reader stopped reading) must not hold back the exit status for long.
    auto self = shared_from_this();
    runtime->loop->after(kExitGrace, [self] { self->deliver(); });
  }
}

void Process::Impl::relayDone() {
  {
    std::lock_guard lock(mutex);
    --openRelays;
  }
  maybeDeliver();
}

void Process::Impl::deliver() {
  std::vector<std::function<void(int)>> pending;
  int exitStatus;
  {
    std::lock_guard lock(mutex);
    if (delivered) return;
  }
  cancelInput();
  auto owner = init ? container.lock() : nullptr;
  if (owner) owner->markStopped();
  {
    std::lock_guard lock(mutex);
    delivered = true;
    exitStatus = status;
    master.reset();
    heldStdin.reset();
    pending.swap(callbacks);
    cv.notify_all();
  }
  for (auto& callback : pending) {
    try {
      callback(exitStatus);
    } catch (...) {
    }
  }
  if (owner) owner->notifyExit(exitStatus);
}

void Process::Impl::attachInput(Fd source) {
  Fd target;
  {
    std::lock_guard lock(mutex);
    if (!running) fail(ErrorCode::invalidState, "process " + id + " is not running");
    const Fd& input = spec.terminal ? master : heldStdin;
    if (!spec.openStdin || !input) fail(ErrorCode::invalidState, "the standard input of process " + id + " is not open");
    target.reset(::fcntl(input.get(), F_DUPFD_CLOEXEC, 3));
    if (!target) failErrno(ErrorCode::internalError, "dup failed", errno);
  }
  setCloseOnExec(source.get());
  auto self = shared_from_this();
  auto s = std::make_shared<Fd>(std::move(source));
  auto t = std::make_shared<Fd>(std::move(target));
  bool posted = runtime->post([self, s, t] {
    {
      std::lock_guard lock(self->mutex);
      if (self->delivered) return;  // the process ended meanwhile
    }
    self->makeInputRelay(*self->runtime->loop, std::move(*s), std::move(*t))->begin();
  });
  if (!posted) fail(ErrorCode::invalidState, "the runtime has shut down");
}

std::shared_ptr<detail::Relay> Process::Impl::makeInputRelay(detail::Supervisor& loop, Fd source, Fd target) {
  auto self = shared_from_this();
  auto made = std::make_shared<detail::Relay>(loop, std::move(source), std::move(target), nullptr,
                                              [self] { self->inputEnded(); });
  std::erase_if(inputRelays, [](const auto& relay) { return relay.expired(); });
  inputRelays.push_back(made);
  return made;
}

// An attached input has ended: with `stdinOnce` the process reads end of input now (a
// terminal stays, as its output goes through it too).
void Process::Impl::inputEnded() {
  {
    std::lock_guard lock(mutex);
    if (!spec.stdinOnce || !heldStdin) return;
    heldStdin.reset();
  }
  cancelInput();
}

void Process::Impl::cancelInput() {
  auto relays = std::move(inputRelays);
  inputRelays.clear();
  for (auto& relay : relays)
    if (auto live = relay.lock()) live->cancel();
}

// --- Container::Impl --------------------------------------------------------

void Container::Impl::startInit(Process::Impl& process) {
  std::shared_ptr<detail::LogSink> sink;
  {
    std::unique_lock lock(mutex);
    if (destroyed) fail(ErrorCode::notFound, "container " + spec.id + " not found");
    if (state != State::booted || init.get() != &process)
      fail(ErrorCode::invalidState, "container " + spec.id + " is not booted");
    sink = log;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    Launch launch;
    launch.rootMount = detail::mountImage(rootfsPath(), {});
    const auto rootMounted = msSince(start);
    detail::ContainerImages images;
    if (auto image = detail::containerImageOf(launch.rootMount.get(), rootfsPath().string())) images.push_back(*image);
    // The run's own copy of the init settings (its environment may hold more).
    const ProcessSpec& initSpec = process.spec;
    auto user = detail::resolveUser(launch.rootMount.get(), initSpec);
    auto candidates = detail::executableCandidates(initSpec.executable, detail::pathVariable(initSpec.environment));
    if (candidates.empty()) fail(ErrorCode::notFound, "failed to find target executable (none given)");
    launch.setCommand(initSpec, user, std::move(candidates), capabilities);

    // Parents before children: sort by depth, keeping the given order otherwise.
    std::vector<std::size_t> order(spec.mounts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto depth = [&](std::size_t i) { return std::count(spec.mounts[i].destination.begin(), spec.mounts[i].destination.end(), '/'); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth(a) < depth(b); });
    launch.mountDestinations.reserve(order.size());
    for (std::size_t i : order) {
      const Mount& m = spec.mounts[i];
      bool file = false;
      Fd fd;
      switch (m.kind) {
        case MountKind::image: fd = detail::mountImage(m.source, m.options); break;
        case MountKind::bind: fd = detail::mountBind(m.source, m.options, file); break;
        case MountKind::tmpfs: fd = detail::mountTmpfs(m.options); break;
      }
      if (m.kind == MountKind::image)
        if (auto image = detail::containerImageOf(fd.get(), m.source)) images.push_back(*image);
      launch.mountDestinations.push_back(m.destination);
      launch.mounts.push_back({fd.get(), launch.mountDestinations.back().c_str(), file});
      launch.mountFds.push_back(std::move(fd));
    }
    for (const auto& [key, value] : spec.sysctls) {
      launch.sysctlPaths.push_back(detail::sysctlPath(key));
      launch.sysctlValues.push_back(value);
    }
    for (std::size_t i = 0; i < launch.sysctlPaths.size(); ++i)
      launch.sysctls.push_back({launch.sysctlPaths[i].c_str(), launch.sysctlValues[i].c_str(), launch.sysctlValues[i].size()});

    {
      std::lock_guard lock(mutex);
      cgroups.create(runtime->cgroupHost, runtime->options.cgroupName, spec.id, spec.resources);
      launch.setCgroups(cgroups.openProcs());
      launch.setCgroupView(cgroups, runtime->cgroupHost);
    }
    if (!spec.networkNamespace.empty()) {
      launch.netns.reset(::open(spec.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC));
      if (!launch.netns) failErrno(ErrorCode::notFound, "cannot open network namespace " + spec.networkNamespace.string(), errno);
    }
    launch.hostname = spec.hostname.empty() ? spec.id.substr(0, 12) : spec.hostname;
    // The root is moved onto the container directory inside the container's
    // own mount namespace only; the host never sees that mount.
    launch.rootDir = spec.directory.string();
    launch.shmOptions = "mode=1777,size=" + std::to_string(spec.shmSizeBytes ? spec.shmSizeBytes : 64ull << 20);

    auto& plan = launch.plan;
    plan.init = true;
    plan.devNullFd = runtime->devNull.get();
    plan.netnsFd = launch.netns.get();
    plan.hostname = launch.hostname.c_str();
    plan.rootMountFd = launch.rootMount.get();
    plan.rootDir = launch.rootDir.c_str();
    plan.mounts = launch.mounts.data();
    plan.mountCount = static_cast<int>(launch.mounts.size());
    plan.sysctls = launch.sysctls.data();
    plan.sysctlCount = static_cast<int>(launch.sysctls.size());
    plan.shmOptions = launch.shmOptions.c_str();
    plan.readOnlyRoot = spec.readOnlyRoot;
    plan.tinyInit = spec.useInit;
    plan.createWorkingDirectory = true;
    launch.devpts = detail::mountDevpts();
    plan.devptsFd = launch.devpts.get();

    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays;
    process.prepareStdio(launch, sink, relays);

    // A mount checks an image marked with errors; one in use elsewhere keeps its mark.
    bool damaged = ext4::errorsMarked(rootfsPath());
    for (const auto& m : spec.mounts) damaged = damaged || (m.kind == MountKind::image && ext4::errorsMarked(m.source));
    std::uint64_t flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC;
    if (!launch.netns) flags |= CLONE_NEWNET;
    const auto prepared = msSince(start);
    Fd pidfd;
    auto shared = std::make_shared<const detail::ContainerImages>(std::move(images));
    int pid = spawn(launch, flags, -1, pidfd, initSpec, runtime->fileSystemCalls.get(), shared);
    spdlog::debug("container {}: root mounted in {:.1f} ms, all mounts and the rest in {:.1f} ms, running after {:.1f} ms",
                  spec.id, rootMounted, prepared, msSince(start));

    {
      std::lock_guard lock(mutex);
      auto open = [&](const std::string& what, int type = O_RDONLY) {
        return Fd(::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), type | O_CLOEXEC));
      };
      nsPid = open("ns/pid");
      nsIpc = open("ns/ipc");
      nsUts = open("ns/uts");
      nsNet = open("ns/net");
      nsMnt = open("ns/mnt");
      if (cgroups.unified()) nsCgroup = open("ns/cgroup");
      root = open("root", O_PATH | O_DIRECTORY);
      pidNamespace = nsLink(pid, "pid");
      initPid = pid;
      this->images = shared;
      state = State::running;
      ++run;
      // The errors of the last run stay shown until a check at a mount has repaired them.
      if (!damaged) filesystemFailure.clear();
    }
    process.launched(pid, std::move(pidfd), std::move(relays));
    if (runtime) runtime->nudgeSpaceChecks();
  } catch (...) {
    std::lock_guard lock(mutex);
    cgroups.remove();
    throw;
  }
}

void Container::Impl::startProcess(Process::Impl& process) {
  Launch launch;
  std::shared_ptr<const detail::ContainerImages> shared;
  {
    std::unique_lock lock(mutex);
    requireRunning(lock);
    launch.rootFd = dupLocked(root);
    launch.joinFds[0] = dupLocked(nsIpc);
    launch.joinFds[1] = dupLocked(nsUts);
    launch.joinFds[2] = dupLocked(nsNet);
    launch.joinFds[3] = dupLocked(nsMnt);
    launch.joinFds[4] = dupLocked(nsPid);
    launch.setCgroups(cgroups.openProcs());
    if (nsCgroup) launch.joinCgroup = dupLocked(nsCgroup);
    shared = images;
  }
  const ProcessSpec& ps = process.spec;
  auto user = detail::resolveUser(launch.rootFd.get(), ps);
  auto candidates = detail::executableCandidates(ps.executable, detail::pathVariable(ps.environment));
  auto found = detail::findExecutable(launch.rootFd.get(), candidates);
  if (!found) fail(ErrorCode::notFound, "failed to find target executable " + ps.executable);
  launch.setCommand(ps, user, {*found}, capabilities);

  auto& plan = launch.plan;
  plan.devNullFd = runtime->devNull.get();
  plan.rootFd = launch.rootFd.get();
  const int types[4] = {CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWNS};
  for (int i = 0; i < 4; ++i) {
    plan.joinFds[i] = launch.joinFds[i].get();
    plan.joinTypes[i] = types[i];
  }
  if (launch.joinCgroup) {
    plan.joinFds[4] = launch.joinCgroup.get();
    plan.joinTypes[4] = CLONE_NEWCGROUP;
  }

  std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays;
  process.prepareStdio(launch, nullptr, relays);
  Fd pidfd;
  int pid = spawn(launch, 0, launch.joinFds[4].get(), pidfd, ps, runtime->fileSystemCalls.get(), std::move(shared));
  process.launched(pid, std::move(pidfd), std::move(relays));
}

std::vector<Fd> Container::Impl::initReaped() {
  std::lock_guard lock(mutex);
  // Nothing of ours may keep the container's mount namespace (and with it the
  // root file system) alive once its init has gone: the caller closes these.
  std::vector<Fd> handles;
  for (Fd* fd : {&nsPid, &nsIpc, &nsUts, &nsNet, &nsMnt, &nsCgroup, &root})
    if (*fd) handles.push_back(std::move(*fd));
  initPid = 0;
  cgroups.remove();
  return handles;
}

void Container::Impl::markStopped() {
  std::shared_ptr<detail::LogSink> ended;  // its writer thread ends outside the lock
  std::lock_guard lock(mutex);
  if (state == State::running || state == State::booted) {
    state = State::stopped;
    ended = std::move(log);
  }
  cv.notify_all();
}

void Container::Impl::notifyExit(int exitStatus) {
  std::vector<std::function<void(int)>> callbacks;
  {
    std::lock_guard lock(mutex);
    callbacks = exitCallbacks;
  }
  for (auto& callback : callbacks) {
    try {
      callback(exitStatus);
    } catch (...) {
    }
  }
}

// --- Process ----------------------------------------------------------------

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

const std::string& Process::id() const { return impl_->id; }

int Process::pid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

bool Process::terminal() const { return impl_->spec.terminal; }

void Process::start() { impl_->start(); }

void Process::kill(int signal) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->running || !impl_->pidfd) fail(ErrorCode::invalidState, "process " + impl_->id + " is not running");
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd.get(), signal, nullptr, 0) != 0 && errno != ESRCH)
    failErrno(ErrorCode::invalidArgument, "cannot send signal " + describeSignal(signal), errno);
}

void Process::resize(TerminalSize size) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->master) fail(ErrorCode::invalidState, "process " + impl_->id + " has no terminal");
  winsize ws{size.rows, size.columns, 0, 0};
  if (::ioctl(impl_->master.get(), TIOCSWINSZ, &ws) != 0)
    failErrno(ErrorCode::internalError, "cannot resize the terminal", errno);
}

std::optional<int> Process::exitStatus() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->delivered) return std::nullopt;
  return impl_->status;
}

void Process::onExit(std::function<void(int)> callback) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->delivered) {
    impl_->callbacks.push_back(std::move(callback));
    return;
  }
  int status = impl_->status;
  lock.unlock();
  callback(status);
}

int Process::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->delivered; });
  return impl_->status;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->delivered; })) return std::nullopt;
  return impl_->status;
}

// --- Container --------------------------------------------------------------

Container::Container(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Container::~Container() = default;

const std::string& Container::id() const { return impl_->spec.id; }
const ContainerSpec& Container::spec() const { return impl_->spec; }

Container::State Container::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

fs::path Container::outputLogPath() const { return impl_->logPath(); }
fs::path Container::rootfsPath() const { return impl_->rootfsPath(); }

std::string Container::filesystemFailure() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->filesystemFailure;
}

namespace {

std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> overlayEnvironment(std::vector<std::string> base, const std::vector<std::string>& over) {
  for (const auto& entry : over) {
    auto name = variableName(entry);
    if (name.empty()) continue;
    auto same = std::find_if(base.begin(), base.end(), [&](const std::string& e) { return variableName(e) == name; });
    if (same != base.end()) *same = entry;
    else base.push_back(entry);
  }
  return base;
}

}  // namespace

std::shared_ptr<Process> Container::bootstrap(Stdio stdio, const std::vector<std::string>& environment) {
  auto& c = *impl_;
  State previous;
  {
    std::lock_guard lock(c.mutex);
    if (c.destroyed) fail(ErrorCode::notFound, "container " + c.spec.id + " not found");
    if (c.state == State::booted || c.state == State::running)
      fail(ErrorCode::invalidState, "container " + c.spec.id + " is already booted");
    previous = c.state;
    c.state = State::booted;
  }
  try {
    fs::create_directories(c.spec.directory);
    if (!fs::exists(c.rootfsPath())) {
      if (c.spec.imageRootfs.empty())
        fail(ErrorCode::invalidArgument, "container " + c.spec.id + " has no root file system image");
      const auto start = std::chrono::steady_clock::now();
      ext4::copyImage(c.spec.imageRootfs, c.rootfsPath());
      const auto copied = msSince(start);
      // Backed whole on the host, at its content and a little room (a copy of a large sparse
      // snapshot is shrunk first); it grows while it runs. A copy that cannot be backed holds
      // nothing yet: it goes, with what the host gave it.
      try {
        ext4::fitImage(c.rootfsPath());
      } catch (...) {
        std::error_code ignored;
        fs::remove(c.rootfsPath(), ignored);
        throw;
      }
      spdlog::debug("container {}: root image copied in {:.1f} ms and backed in {:.1f} ms", c.spec.id, copied,
                    msSince(start) - copied);
    }
    Fd logFile(::open(c.logPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
    if (!logFile) failErrno(ErrorCode::internalError, "cannot open " + c.logPath().string(), errno);
    auto sink = std::make_shared<detail::LogSink>(std::move(logFile));

    auto process = std::make_shared<Process::Impl>();
    process->runtime = c.runtime;
    process->container = impl_;
    process->id = c.spec.id;
    process->spec = c.spec.init;
    process->spec.environment = overlayEnvironment(std::move(process->spec.environment), environment);
    process->init = true;
    process->stdio = std::move(stdio);
    std::lock_guard lock(c.mutex);
    c.init = process;
    c.log = std::move(sink);
    c.stateBeforeBoot = previous;
    c.processes.clear();
    return std::make_shared<Process>(process);
  } catch (const fs::filesystem_error& error) {
    std::lock_guard lock(c.mutex);
    c.state = previous;
    throw HostError(ErrorCode::internalError, error.what());
  } catch (...) {
    std::lock_guard lock(c.mutex);
    c.state = previous;
    throw;
  }
}

std::shared_ptr<Process> Container::initProcess() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->init ? std::make_shared<Process>(impl_->init) : nullptr;
}

void Container::attachInput(Fd input) {
  std::shared_ptr<Process::Impl> process;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    process = impl_->init;
  }
  if (!process) fail(ErrorCode::invalidState, "container " + impl_->spec.id + " is not running");
  process->attachInput(std::move(input));
}

std::shared_ptr<Process> Container::createProcess(std::string processId, ProcessSpec spec, Stdio stdio) {
  auto& c = *impl_;
  std::unique_lock lock(c.mutex);
  c.requireRunning(lock);
  std::erase_if(c.processes, [](const auto& entry) {
    std::lock_guard plock(entry.second->mutex);
    return entry.second->delivered;
  });
  if (processId == c.spec.id || c.processes.count(processId))
    fail(ErrorCode::exists, "process " + processId + " already exists");
  auto process = std::make_shared<Process::Impl>();
  process->runtime = c.runtime;
  process->container = impl_;
  process->id = processId;
  process->spec = std::move(spec);
  process->stdio = std::move(stdio);
  c.processes[processId] = process;
  return std::make_shared<Process>(process);
}

std::shared_ptr<Process> Container::process(const std::string& processId) const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->init && processId == impl_->spec.id) return std::make_shared<Process>(impl_->init);
  auto it = impl_->processes.find(processId);
  return it == impl_->processes.end() ? nullptr : std::make_shared<Process>(it->second);
}

void Container::kill(int signal) {
  std::shared_ptr<Process::Impl> init;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    init = impl_->init;
  }
  Process(init).kill(signal);
}

void Container::stop(int signal, std::chrono::milliseconds timeout) {
  std::shared_ptr<Process::Impl> init;
  bool booted;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != State::running && impl_->state != State::booted) return;
    booted = impl_->state == State::booted;
    init = impl_->init;
  }
  Process process(init);
  if (booted) {
    // Booted but never started: the boot ends as a failed start would end it.
    bool claimed;
    {
      std::lock_guard lock(init->mutex);
      claimed = !init->started;
      init->started = true;
    }
    if (!claimed) return;  // its start is under way
    init->failStart(-1);
    process.wait();
    return;
  }
  try {
    process.kill(signal);
  } catch (const HostError&) {
    // Already gone.
  }
  if (timeout.count() < 0) {
    process.wait();
  } else if (!process.waitFor(timeout)) {
    try {
      process.kill(SIGKILL);
    } catch (const HostError&) {
    }
    process.wait();
  }
}

namespace {

std::vector<ProcessIds> processesIn(const std::string& pidNamespace) {
  std::vector<ProcessIds> out;
  if (pidNamespace.empty()) return out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    if (nsLink(static_cast<int>(pid), "pid") != pidNamespace) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    int inner = 0;
    while (std::getline(status, line))
      if (line.starts_with("NSpid:")) {
        std::istringstream fields(line.substr(6));
        int value;
        while (fields >> value) inner = value;
      }
    if (inner > 0) out.push_back({static_cast<int>(pid), inner});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.containerPid < b.containerPid; });
  return out;
}

}  // namespace

Statistics Container::statistics() const {
  int initPid;
  std::string pidNamespace;
  Statistics stats;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    initPid = impl_->initPid;
    pidNamespace = impl_->pidNamespace;
    impl_->cgroups.fill(stats);
  }
  auto processes = processesIn(pidNamespace);
  if (!stats.processCount) stats.processCount = processes.size();
  if (!stats.cpuUsageMicroseconds || !stats.memoryUsageBytes) {
    std::uint64_t ticks = 0, rssPages = 0;
    for (const auto& p : processes) {
      std::ifstream stat("/proc/" + std::to_string(p.hostPid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 24 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoull(field);
        if (i == 24) rssPages += std::stoull(field);
      }
    }
    if (!stats.cpuUsageMicroseconds)
      stats.cpuUsageMicroseconds = ticks * 1000000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    if (!stats.memoryUsageBytes) stats.memoryUsageBytes = rssPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  if (!stats.blockReadBytes) {
    std::uint64_t read = 0, written = 0;
    for (const auto& p : processes) {
      std::ifstream io("/proc/" + std::to_string(p.hostPid) + "/io");
      std::string key;
      std::uint64_t value;
      while (io >> key >> value) {
        if (key == "read_bytes:") read += value;
        if (key == "write_bytes:") written += value;
      }
    }
    stats.blockReadBytes = read;
    stats.blockWriteBytes = written;
  }
  if (initPid > 0) {
    std::ifstream dev("/proc/" + std::to_string(initPid) + "/net/dev");
    std::string line;
    std::uint64_t rx = 0, tx = 0;
    bool any = false;
    while (std::getline(dev, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name == "lo") continue;
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t v[9] = {};
      for (auto& x : v) fields >> x;
      rx += v[0];
      tx += v[8];
      any = true;
    }
    if (any) {
      stats.networkRxBytes = rx;
      stats.networkTxBytes = tx;
    }
  }
  return stats;
}

std::vector<ProcessIds> Container::processes() const {
  std::string pidNamespace;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    pidNamespace = impl_->pidNamespace;
  }
  return processesIn(pidNamespace);
}

Fd socketInNetworkNamespace(int nsFd, int domain, int type) {
  int error = 0;
  Fd socket = inThreadNamespace(nsFd, CLONE_NEWNET, "/proc/thread-self/ns/net", [&] {
    Fd s(::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) error = errno;
    return s;
  });
  if (!socket) errno = error;
  return socket;
}

Fd Container::networkNamespace() const {
  std::unique_lock lock(impl_->mutex);
  impl_->requireRunning(lock);
  return impl_->dupLocked(impl_->nsNet);
}

Fd Container::dial(std::uint16_t port) const {
  Fd netns;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    netns = impl_->dupLocked(impl_->nsNet);
  }
  Fd socket = socketInNetworkNamespace(netns.get(), AF_INET, SOCK_STREAM);
  std::string what = "cannot connect to port " + std::to_string(port) + " of container " + impl_->spec.id;
  if (!socket) failErrno(ErrorCode::internalError, what, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) failErrno(ErrorCode::internalError, what, errno);
    pollfd p{socket.get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) fail(ErrorCode::timeout, what + ": timed out");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) failErrno(ErrorCode::internalError, what, error);
  }
  int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

namespace {

// Copies the rest of `in` to `out` in the kernel, as copy_file_range does within one file
// system; false when sendfile cannot copy between these files (nothing was copied then).
bool copyBySendfile(int in, int out, const fs::path& target) {
  for (bool first = true;; first = false) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) return false;
    if (n < 0) failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
  }
}

}  // namespace

namespace {

fs::path withoutTrailingSlash(const std::string& path) {
  auto normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The destination's mount of a booted container: the innermost mount of its spec whose
// destination holds `target`, else none (the root).
const Mount* mountHolding(const ContainerSpec& spec, const fs::path& target) {
  const Mount* found = nullptr;
  std::size_t depth = 0;
  for (const auto& m : spec.mounts) {
    auto destination = withoutTrailingSlash(m.destination);
    auto rest = target.lexically_relative(destination);
    if (rest.empty() || *rest.begin() == "..") continue;
    if (!found || destination.string().size() > depth) {
      found = &m;
      depth = destination.string().size();
    }
  }
  return found;
}

}  // namespace

void Container::copyIn(const fs::path& hostFile, const std::string& containerPath, std::uint32_t mode,
                       bool createParents, std::optional<std::pair<std::uint32_t, std::uint32_t>> owner) {
  fs::path target = fs::path("/") / containerPath;
  target = target.lexically_normal();
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    fail(ErrorCode::invalidArgument, "invalid destination " + containerPath);

  Fd root;
  bool booted = false;
  bool image = true;  // a booted container's target is in an image (else a shared directory)
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->destroyed) fail(ErrorCode::notFound, "container " + impl_->spec.id + " not found");
    booted = impl_->state == State::booted;
    if (!booted) {
      impl_->requireRunning(lock);
      root = impl_->dupLocked(impl_->root);
    }
  }
  if (booted) {
    // Not started yet: the file goes where the start will mount it, into the root image or
    // into the volume over that path.
    if (const Mount* m = mountHolding(impl_->spec, target)) {
      auto destination = withoutTrailingSlash(m->destination);
      if (target == destination)
        fail(ErrorCode::invalidArgument, "cannot copy a file onto the mount point " + m->destination);
      if (m->kind == MountKind::tmpfs)
        fail(ErrorCode::invalidArgument, m->destination + " is a tmpfs mount, which starts empty: cannot copy " +
                                             target.string() + " before the start");
      bool file = false;
      image = m->kind == MountKind::image;
      root = image ? detail::mountImage(m->source, m->options) : detail::mountBind(m->source, m->options, file);
      if (file) fail(ErrorCode::invalidArgument, "cannot copy " + target.string() + " onto the mounted file " + m->destination);
      target = fs::path("/") / target.lexically_relative(destination);
    } else {
      root = detail::mountImage(impl_->rootfsPath(), {});
    }
  }
  std::string parent = target.parent_path().string();

  if (createParents) {
    std::string prefix;
    for (const auto& part : target.parent_path().relative_path()) {
      std::string parentPrefix = prefix.empty() ? "/" : prefix;
      prefix += "/" + part.string();
      if (detail::openInRoot(root.get(), prefix, O_PATH | O_DIRECTORY)) continue;
      Fd dir = detail::openInRoot(root.get(), parentPrefix, O_PATH | O_DIRECTORY);
      if (!dir || (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST))
        failErrno(ErrorCode::internalError, "cannot create " + prefix + " in container " + impl_->spec.id, errno);
    }
  }
  Fd dir = detail::openInRoot(root.get(), parent, O_PATH | O_DIRECTORY);
  if (!dir) failErrno(ErrorCode::notFound, "cannot open " + parent + " in container " + impl_->spec.id, errno);
  Fd in(::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) failErrno(ErrorCode::notFound, "cannot open " + hostFile.string(), errno);
  // An image mounted for the copy alone grows by what it takes first: no growth check sees it.
  if (struct stat source{}; booted && image && ::fstat(in.get(), &source) == 0)
    if (Fd writable(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        writable && !detail::makeRoom(writable.get(), static_cast<std::uint64_t>(source.st_size)))
      fail(ErrorCode::internalError, "cannot write " + target.string() + " in container " + impl_->spec.id +
                                         ": the host has no room for its " + std::to_string(source.st_size >> 20) + " MiB");
  Fd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out) failErrno(ErrorCode::internalError, "cannot write " + target.string() + " in container " + impl_->spec.id, errno);
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copyBySendfile(in.get(), out.get(), target)) break;
    if (n < 0) {
      // Neither in-kernel copy applies: plain copy.
      char buffer[1 << 16];
      for (;;) {
        ssize_t r = ::read(in.get(), buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failErrno(ErrorCode::internalError, "cannot read " + hostFile.string(), errno);
        if (r == 0) break;
        for (ssize_t done = 0; done < r;) {
          ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
          done += w;
        }
      }
      break;
    }
  }
  auto [uid, gid] = owner.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  if (::fchown(out.get(), uid, gid) != 0 || ::fchmod(out.get(), mode & 07777) != 0)
    failErrno(ErrorCode::internalError, "cannot set owner and mode of " + target.string(), errno);
  // A booted container's mounts go away with `root`: its data is on disk before the start.
  if (booted && ::fsync(out.get()) != 0)
    failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
}

void Container::onExit(std::function<void(int)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->exitCallbacks.push_back(std::move(callback));
}

void Container::destroy() {
  std::shared_ptr<Process::Impl> init, unstarted;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->destroyed) return;
    if (impl_->state == State::running) init = impl_->init;
    if (impl_->state == State::booted) unstarted = impl_->init;
  }
  if (unstarted) {
    // Booted but never started: its waiters learn that it will not run.
    bool claimed;
    {
      std::lock_guard lock(unstarted->mutex);
      claimed = !unstarted->started;
      unstarted->started = true;
    }
    if (claimed) unstarted->failStart(-1);
  }
  if (init) {
    Process process(init);
    try {
      process.kill(SIGKILL);
    } catch (const HostError&) {
    }
    process.wait();
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->destroyed = true;
    impl_->init.reset();
    impl_->processes.clear();
    impl_->log.reset();
    impl_->exitCallbacks.clear();
    impl_->cgroups.remove();
  }
  // Removing a large image takes a while: no look at the container waits for it. The caller
  // does: the host has the image's space back when this returns.
  const auto start = std::chrono::steady_clock::now();
  std::error_code ignored;
  fs::remove_all(impl_->spec.directory, ignored);
  spdlog::debug("container {}: files removed in {:.1f} ms", impl_->spec.id, msSince(start));
}

// --- Runtime ----------------------------------------------------------------

Runtime::Runtime() : Runtime(Options{}) {}

namespace {

// One look at the running containers' image file systems (ImageGrowth.hpp): grows those that
// run low and, with `errors`, names those that recorded errors. Gives the time until the next.
std::chrono::milliseconds checkSpace(Runtime::Impl& runtime, detail::ImageGrowth& growth, bool errors,
                                     std::chrono::milliseconds longest) {
  std::vector<std::shared_ptr<Container::Impl>> live;
  {
    std::lock_guard lock(runtime.mutex);
    for (auto& weak : runtime.containers)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  struct Entry {
    std::shared_ptr<Container::Impl> container;
    std::uint64_t run = 0;
    std::vector<Fd> fds;
  };
  std::vector<Entry> entries;
  std::vector<detail::ImageGrowth::Container> checks;
  bool skipped = false;
  for (auto& c : live) {
    Entry entry{c};
    std::vector<std::string> volumes;
    detail::ImageGrowth::Container check;
    {
      // A container busy with a change of its own (a stop, a removal) is looked at next time:
      // the others' growth does not wait for it.
      std::unique_lock lock(c->mutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        skipped = true;
        continue;
      }
      if (c->destroyed || c->state != Container::State::running || !c->root) continue;
      entry.run = c->run;
      entry.fds.emplace_back(::fcntl(c->root.get(), F_DUPFD_CLOEXEC, 3));
      for (const auto& m : c->spec.mounts)
        if (m.kind == MountKind::image) volumes.push_back(m.destination);
    }
    if (!entry.fds.front()) continue;
    check.images.push_back({entry.fds.front().get(), "/"});
    for (const auto& destination : volumes) {
      Fd fd = detail::openInRoot(entry.fds.front().get(), destination, O_PATH | O_DIRECTORY);
      if (!fd) continue;
      check.images.push_back({fd.get(), destination});
      entry.fds.push_back(std::move(fd));
    }
    entries.push_back(std::move(entry));
    checks.push_back(std::move(check));
  }
  auto wait = growth.check(checks, errors, longest);
  if (skipped) wait = std::min(wait, kBusyContainerLookAgain);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& c = *entries[i].container;
    std::unique_lock lock(c.mutex, std::try_to_lock);
    if (!lock.owns_lock() || c.run != entries[i].run) continue;  // a later run starts afresh
    // Error counts only grow during a run: a new text names more file systems.
    if (!checks[i].failure.empty() && checks[i].failure != c.filesystemFailure) {
      c.filesystemFailure = checks[i].failure;
      spdlog::error("container {}: {}", c.spec.id, c.filesystemFailure);
      detail::markDamaged(checks[i]);
    }
  }
  return wait;
}

}  // namespace

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->cgroupHost = detail::CgroupHost::probe(impl_->options.cgroupRoot, impl_->options.cgroupName);
  impl_->devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  impl_->loop = std::make_unique<detail::Supervisor>();
  impl_->fileSystemCalls = std::make_unique<detail::FileSystemCalls>(detail::kHostFloorBytes);
  if (auto interval = impl_->options.spaceCheckInterval; interval.count() > 0) {
    std::weak_ptr<Impl> weak = impl_;
    auto* self = impl_.get();
    impl_->spaceChecks = std::jthread([weak, self, interval](std::stop_token stop) {
      // Ahead of the containers' own work on a busy host: an image must grow before a writer at
      // memory speed has used its room.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSpaceCheckNice) != 0)
        spdlog::debug("the space checks keep their priority: {}", std::strerror(errno));
      detail::ImageGrowth growth;
      // Looks at the images' free space, the more often the nearer they are to their low
      // water, and at once after a start; their error counts every interval.
      auto wait = interval;
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock lock(self->spaceMutex);
          self->spaceWake.wait_for(lock, stop, wait, [self] { return self->spaceNudged; });
          self->spaceNudged = false;
          if (stop.stop_requested()) return;
        }
        auto runtime = weak.lock();
        if (!runtime) return;
        auto now = std::chrono::steady_clock::now();
        bool errors = now - last >= interval;
        if (errors) last = now;
        try {
          wait = checkSpace(*runtime, growth, errors, interval);
        } catch (const std::exception& e) {
          wait = interval;
          spdlog::warn("space check failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  if (impl_->spaceChecks.joinable()) {
    impl_->spaceChecks.request_stop();
    impl_->spaceChecks.join();
  }
  std::vector<std::shared_ptr<Container::Impl>> live;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& weak : impl_->containers)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    std::shared_ptr<Process::Impl> init;
    {
      std::lock_guard lock(c->mutex);
      if (c->state == Container::State::running) init = c->init;
    }
    if (!init) continue;
    Process process(init);
    try {
      process.kill(SIGKILL);
    } catch (const HostError&) {
    }
    process.waitFor(std::chrono::seconds(5));
  }
  std::unique_ptr<detail::Supervisor> loop;
  {
    std::lock_guard lock(impl_->mutex);
    loop = std::move(impl_->loop);
  }
  loop.reset();
  // What a run left (a cgroup still emptying when its init was reaped), then the service's own.
  for (auto& c : live) {
    std::lock_guard lock(c->mutex);
    c->cgroups.remove();
  }
  detail::Cgroups::removeParent(impl_->cgroupHost, impl_->options.cgroupName);
}

std::size_t Runtime::reclaim(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return 0;
  return detail::Cgroups::reclaim(impl_->cgroupHost, impl_->options.cgroupName, id);
}

std::size_t Runtime::reclaimAll() { return detail::Cgroups::reclaimAll(impl_->cgroupHost, impl_->options.cgroupName); }

std::vector<std::string> Runtime::discardedLimits(const Resources& resources) const {
  return detail::discardedLimits(impl_->cgroupHost, resources);
}

std::shared_ptr<Container> Runtime::create(ContainerSpec spec) {
  if (spec.id.empty() || spec.id.find('/') != std::string::npos || spec.id == "." || spec.id == "..")
    fail(ErrorCode::invalidArgument, "invalid container id \"" + spec.id + "\"");
  if (spec.directory.empty()) fail(ErrorCode::invalidArgument, "container " + spec.id + " has no directory");
  for (const auto& m : spec.mounts)
    if (m.destination.empty() || m.destination.front() != '/')
      fail(ErrorCode::invalidArgument, "mount destination " + m.destination + " is not absolute");
  for (const auto& [key, value] : spec.sysctls) detail::sysctlPath(key);
  for (const auto& limit : spec.init.rlimits)
    if (!detail::rlimitResource(limit.kind)) fail(ErrorCode::invalidArgument, "unknown resource limit " + limit.kind);

  auto impl = std::make_shared<Container::Impl>();
  impl->runtime = impl_;
  impl->capabilities = detail::capabilitySet(spec.capAdd, spec.capDrop);
  impl->spec = std::move(spec);
  std::error_code ec;
  fs::create_directories(impl->spec.directory, ec);
  if (ec) fail(ErrorCode::internalError, "cannot create " + impl->spec.directory.string() + ": " + ec.message());
  {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->containers, [](auto& weak) { return weak.expired(); });
    impl_->containers.push_back(impl);
  }
  return std::make_shared<Container>(impl);
}

}  // namespace hostservice::runtime
