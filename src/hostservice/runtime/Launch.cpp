// The launch of processes: the init of a container with its mounts, and a process that joins a
// running one; the clone, and what a failed start reports.

#include "Launch.hpp"
#include "RootLayers.hpp"
#include "UserNamespace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "ImageGrowth.hpp"
#include "RuntimeImpl.hpp"
#include "hostservice/detail/Elapsed.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime {

namespace fs = std::filesystem;
using detail::fail;
using detail::failErrno;
using hostservice::detail::msSince;

namespace {

// Where a container run with an init has it.
constexpr const char* kInitPath = "/sbin/docker-init";

// The argument block of clone3, laid out as the kernel reads it: eleven 64-bit fields in this
// order, 88 bytes, with the size passed beside it. Fields left at zero ask for nothing; a zero
// stack lets the child go on with a copy of the caller's stack, as after fork.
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

// An executable that is not in the container, in the words callers look for (a client tells
// a command not found by "executable file not found" or "no such file or directory").
std::string missingExecutable(const std::string& executable) {
  // A bare name was searched for in PATH and a name with a slash was not, so the two end
  // differently: "foo" gives "executable file not found in $PATH", "/bin/foo" gives "stat
  // /bin/foo: no such file or directory".
  const auto why = executable.find('/') == std::string::npos ? std::string("executable file not found in $PATH")
                                                             : "stat " + executable + ": no such file or directory";
  return "failed to find target executable " + executable + ": exec: \"" + executable + "\": " + why;
}

// Turns the stage and errno a child wrote to its report pipe into the text spawn throws. The spec
// must be the one the child was started from, as its executable, directory and user are named in
// the text.
std::string stageText(const detail::ChildReport& report, const ProcessSpec& spec,
                      const std::vector<std::string>& mountDestinations) {
  using detail::ChildStage;
  std::string error = std::strerror(report.error);
  switch (static_cast<ChildStage>(report.stage)) {
    case ChildStage::exec:
      if (report.error == ENOENT) return missingExecutable(spec.executable);
      return "failed to start target executable " + spec.executable + ": " + error;
    case ChildStage::workingDirectory:
      return "failed to change to working directory " + spec.workingDirectory + ": " + error;
    case ChildStage::user: return "failed to switch to user " + spec.user + ": " + error;
    case ChildStage::userMount:
      // The index counts mounts in the order startInit put them in the launch, which is also the
      // order of mountDestinations. One outside the list (a joining process has an empty list)
      // falls through to the text without a destination.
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

// Sorts a failed start into what the caller asked for wrongly and what went wrong in the host
// service. The missing executable is tested first, because the next test takes in the other
// failures of exec as well.
ErrorCode stageCode(const detail::ChildReport& report) {
  using detail::ChildStage;
  auto stage = static_cast<ChildStage>(report.stage);
  if (stage == ChildStage::exec && report.error == ENOENT) return ErrorCode::notFound;
  if (stage == ChildStage::exec || stage == ChildStage::workingDirectory || stage == ChildStage::user ||
      stage == ChildStage::userMount || stage == ChildStage::sysctl)
    return ErrorCode::invalidArgument;
  return ErrorCode::internalError;
}

// A tmpfs of a container with a user namespace of its own belongs to its root.
std::vector<std::string> ownedTmpfs(std::vector<std::string> options, const IdMapping& mapping) {
  // An owner named in the options stays; a missing one is filled in, separately for user and
  // group. With a hostId of 100000 and the options "uid=5", the result is "uid=5", "gid=100000".
  for (const char* key : {"uid=", "gid="})
    if (std::none_of(options.begin(), options.end(), [&](const std::string& o) { return o.starts_with(key); }))
      options.push_back(key + std::to_string(mapping.hostId));
  return options;
}

// The user's home is a default: an entry that starts with "HOME=", even one with nothing after it,
// keeps the environment as it was given.
std::vector<std::string> withHome(std::vector<std::string> environment, const std::string& home) {
  for (const auto& entry : environment)
    if (entry.starts_with("HOME=")) return environment;
  environment.push_back("HOME=" + home);
  return environment;
}

}  // namespace

namespace detail {

// Gives the identity of a process's namespace as the kernel names it, such as "pid:[4026531836]",
// so that two can be compared as text. It is empty when the link cannot be read. readlink adds no
// terminating zero, hence the string is built from the length.
std::string nsLink(int pid, const char* name) {
  char buffer[128];
  std::string path = "/proc/" + std::to_string(pid) + "/ns/" + name;
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Fills the part of the plan that an init and a joining process share. The plan holds plain
// pointers into this launch's strings and vectors, so call this once per launch, and neither move
// the launch nor change those fields until spawn has returned.
void Launch::setCommand(const ProcessSpec& spec, const detail::ResolvedUser& user,
                        std::vector<std::string> candidatesIn, std::uint64_t capabilities) {
  argvStore.push_back(spec.executable);
  argvStore.insert(argvStore.end(), spec.arguments.begin(), spec.arguments.end());
  envStore = withHome(spec.environment, user.home);
  candidateStore = std::move(candidatesIn);
  // Pointers are taken only now that argvStore is complete: a vector that grows moves its strings,
  // and a short string keeps its characters inside itself, so an earlier pointer would dangle. The
  // same holds for the environment and the candidates below.
  for (auto& a : argvStore) argv.push_back(a.data());
  // execve finds the end of the arguments by this null pointer, and the end of the environment by
  // the one below.
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& c : candidateStore) candidates.push_back(c.c_str());
  groups = user.groups;
  for (const auto& limit : spec.rlimits) {
    auto resource = detail::rlimitResource(limit.kind);
    if (!resource) fail(ErrorCode::invalidArgument, "unknown resource limit " + limit.kind);
    // UINT64_MAX stands for "no limit" in a spec and becomes the system's own value for that;
    // other numbers pass through unchanged.
    auto value = [](std::uint64_t v) { return v == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(v); };
    rlimits.push_back({*resource, {value(limit.soft), value(limit.hard)}});
  }
  workingDirectory = spec.workingDirectory.empty() ? "/" : spec.workingDirectory;
  plan.workingDirectory = workingDirectory.c_str();
  // The vectors have their final size from here on. Adding to one of them later could move its
  // storage and leave the plan with the old address.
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

// The launch keeps the descriptors open while the child needs them, and the plan gets their bare
// numbers in an array. A second call would append to the numbers of descriptors the first
// assignment has closed.
void Launch::setCgroups(std::vector<Fd> fds) {
  cgroupFds = std::move(fds);
  for (auto& fd : cgroupFds) cgroupRaw.push_back(fd.get());
  plan.cgroupProcFds = cgroupRaw.data();
  plan.cgroupProcCount = static_cast<int>(cgroupRaw.size());
}

// The container's own view of its cgroups under /sys/fs/cgroup.
void Launch::setCgroupView(const detail::Cgroups& cgroups, const detail::CgroupHost& host) {
  // On the unified hierarchy a cgroup namespace gives the container its view, so there are no
  // folders to prepare. Otherwise the view is put together below from read-only bind mounts and
  // links.
  if (cgroups.unified()) {
    plan.cgroupNamespace = true;
    return;
  }
  auto folders = cgroups.view(host);
  // The entries keep c_str() pointers into these two vectors while they are still being filled.
  // Reserving the full count first stops them from reallocating, which would leave the earlier
  // entries with dangling pointers.
  cgroupPaths.reserve(folders.size());
  cgroupLinks.reserve(folders.size());
  for (const auto& folder : folders) {
    cgroupPaths.push_back("/sys/fs/cgroup/" + folder.name);
    detail::ChildCgroupFolder entry{cgroupPaths.back().c_str()};
    // A folder without a directory is a link to another one, and its entry carries the link's
    // target; one with a directory carries the descriptor of a mount instead.
    if (folder.directory.empty()) {
      cgroupLinks.push_back(folder.linkTarget);
      entry.linkTarget = cgroupLinks.back().c_str();
    } else {
      bool isFile = false;
      cgroupFolderFds.push_back(detail::mountBind(folder.directory, {"ro", "nosuid", "nodev", "noexec"}, isFile));
      // The entry keeps the descriptor's number, which does not change when cgroupFolderFds grows
      // and moves its elements, so that vector needs no reserve.
      entry.sourceFd = cgroupFolderFds.back().get();
    }
    cgroupFolders.push_back(entry);
  }
  plan.cgroupFolders = cgroupFolders.data();
  plan.cgroupFolderCount = static_cast<int>(cgroupFolders.size());
}

// Clones the child that runs launch.plan and returns its PID once it has reached exec, with its
// pidfd in `pidfd`. In between it answers the child's two stops: for its outer mount namespace and
// for its system call listener. A failure the child reports is thrown here, after the child has
// been collected. A `pidNamespace` below zero means that none is joined.
int spawn(Launch& launch, std::uint64_t flags, int pidNamespace, Fd& pidfd, const ProcessSpec& spec,
          detail::FileSystemCalls* calls, std::shared_ptr<const detail::ContainerImages> images) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
  Fd reportRead(fds[0]), reportWrite(fds[1]);
  // Both ends are close-on-exec, and that is the sign of success: exec closes the child's write
  // end, so the parent reads the end of the pipe without a byte.
  launch.plan.reportFd = reportWrite.get();
  Fd listenerRead, listenerWrite;
  // Without a server for file system calls, or when no filter is given for these capabilities, the
  // child gets neither filter nor listener socket, and the wait for a listener below is skipped.
  const sock_fprog* filter = calls ? detail::trappedCallsFilter(launch.plan.capabilities) : nullptr;
  if (filter) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      failErrno(ErrorCode::internalError, "cannot create a socket pair", errno);
    listenerRead.reset(fds[0]);
    listenerWrite.reset(fds[1]);
    launch.plan.filter = filter;
    launch.plan.listenerSocket = listenerWrite.get();
  }

  Fd outerRead, outerWrite;
  // The user namespace is made in the parent, and the mounts are mapped to it before the clone, so
  // the child inherits descriptors that already have their final mapping.
  if (launch.idMapping.count) {
    launch.userNamespace = detail::makeUserNamespace(launch.idMapping);
    for (const auto& [fd, what] : launch.idmapped) detail::idmapMount(fd, launch.userNamespace.get(), what);
    launch.plan.userNamespaceFd = launch.userNamespace.get();
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      failErrno(ErrorCode::internalError, "cannot create a socket pair", errno);
    outerRead.reset(fds[0]);
    outerWrite.reset(fds[1]);
    launch.plan.outerMountsFd = outerWrite.get();
  }

  // Signals are blocked across the clone so that no handler of the daemon runs in the new child,
  // which starts as a copy of this thread alone. Locks that other threads held stay locked in that
  // copy, which is why the plan is prepared in full beforehand.
  auto clone = [&]() -> long {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int childPidfd = -1;
    CloneArgs args;
    args.flags = flags | CLONE_PIDFD;
    // The kernel writes the pidfd to this variable before the call returns in the parent. It
    // refers to this very child even if the PID is later used again.
    args.pidfd = reinterpret_cast<std::uintptr_t>(&childPidfd);
    // A child without an exit signal is passed over by an ordinary wait, so the waitid below needs
    // __WALL.
    args.exitSignal = 0;  // no SIGCHLD to the daemon: exits are seen through the pidfd
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    // runChild must not return: the child would otherwise carry on with the parent's code below.
    if (pid == 0) detail::runChild(launch.plan);
    // The error is set aside while the signal mask is put back, so that the caller reads the errno
    // of clone3 and not one left by a later call.
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    if (pid > 0) pidfd.reset(childPidfd);
    return pid;
  };
  // Joining a PID namespace affects the children a thread makes and not the thread itself, so the
  // clone has to run while the thread has that namespace set. The returned PID is the one the
  // daemon sees, fit for its own /proc.
  long pid = pidNamespace >= 0
                 ? inThreadNamespace(pidNamespace, CLONE_NEWPID, "/proc/thread-self/ns/pid_for_children", clone)
                 : clone();
  if (pid < 0) {
    // A PID namespace whose init has gone takes no new members.
    if (pidNamespace >= 0 && errno == ENOMEM) fail(ErrorCode::invalidState, "the container is not running");
    failErrno(ErrorCode::internalError, "cannot create process", errno);
  }
  // The parent's copies of the write ends must go before it waits: as long as one is open, a child
  // that has died would not show as the end of the pipe or socket, and the reads below would hang.
  reportWrite.reset();
  listenerWrite.reset();
  if (outerRead) {
    // The child stops before it enters its user namespace (or ends, having failed).
    outerWrite.reset();
    char byte = 0;
    // One byte means that the child has stopped and waits for an answer; zero or an error means
    // that it ended, and then the report tells why.
    if (::recv(outerRead.get(), &byte, 1, 0) == 1) {
      // The child is alive or not yet collected here, so its PID cannot have passed to another
      // process. The namespace is opened before the answer is sent, as the child moves on once it
      // has the byte.
      launch.outerMounts.reset(::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
      ::send(outerRead.get(), &byte, 1, MSG_NOSIGNAL);
    }
  }
  // The child waits until its listener is served, or ends (it failed before, or it fails the
  // start with what this gives it).
  if (listenerRead) {
    // A caller without images passes null; the server gets an empty list in its place.
    const int error = calls->acceptListener(listenerRead.get(), images ? std::move(images)
                                                                       : std::make_shared<const detail::ContainerImages>());
    // EPIPE comes from a child that has already gone, and its report gives the reason. Other
    // errors are logged without ending the start here: the outcome is still decided by what the
    // report pipe says.
    if (error && error != EPIPE) spdlog::warn("cannot serve a new process's file system calls: {}", std::strerror(error));
  }

  detail::ChildReport report;
  std::size_t got = 0;
  // A read may be interrupted or bring part of the report, so it is gathered until it is complete
  // or the pipe ends.
  while (got < sizeof report) {
    ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // No byte before the end of the pipe is the case of a successful exec, and the pidfd stays with
  // the caller.
  if (got == 0) return static_cast<int>(pid);
  // The child failed before exec and exits with 127; collect it.
  siginfo_t info{};
  ::waitid(kPidfdIdType, static_cast<id_t>(pidfd.get()), &info, WEXITED | __WALL);
  // The child has been waited for, so its pidfd is of no more use, and the caller must not be left
  // with one.
  pidfd.reset();
  // A report cut short has fields that were never filled in, so neither its stage nor its error is
  // used.
  if (got < sizeof report) fail(ErrorCode::internalError, "process setup failed");
  fail(stageCode(report), stageText(report, spec, launch.mountDestinations));
}

// The settings the init's child reads: the launch's own fields, as the plan's pointers.
void planInit(Launch& launch, int devNull, bool readOnlyRoot) {
  // Run this after the mounts, sysctls, devices and option strings are final: the plan takes their
  // addresses and counts as they are now, and a string appended to later may move.
  auto& plan = launch.plan;
  plan.init = true;
  plan.devNullFd = devNull;
  plan.netnsFd = launch.netns.get();
  plan.hostname = launch.hostname.c_str();
  plan.rootMountFd = launch.rootMount.get();
  plan.rootDir = launch.rootDir.c_str();
  plan.mounts = launch.mounts.data();
  plan.mountCount = static_cast<int>(launch.mounts.size());
  plan.sysctls = launch.sysctls.data();
  plan.sysctlCount = static_cast<int>(launch.sysctls.size());
  plan.shmOptions = launch.shmOptions.c_str();
  plan.devOptions = launch.devOptions.c_str();
  plan.readOnlyRoot = readOnlyRoot;
  // Asked for an init only; startProcess does not set it for a process that joins.
  plan.createWorkingDirectory = true;
  launch.devpts = detail::mountDevpts();
  plan.devptsFd = launch.devpts.get();
  plan.deviceFds = launch.deviceRaw.data();
  plan.deviceCount = static_cast<int>(launch.deviceRaw.size());
}

// The container's sysctls, kept in the launch with the pointers the child writes them by.
void setSysctls(Launch& launch, const std::map<std::string, std::string>& sysctls) {
  // Two passes, because both vectors grow without a reserve here: the pointers are taken in the
  // second loop, when the strings no longer move.
  for (const auto& [key, value] : sysctls) {
    launch.sysctlPaths.push_back(sysctlPath(key));
    launch.sysctlValues.push_back(value);
  }
  for (std::size_t i = 0; i < launch.sysctlPaths.size(); ++i)
    launch.sysctls.push_back({launch.sysctlPaths[i].c_str(), launch.sysctlValues[i].c_str(), launch.sysctlValues[i].size()});
}

}  // namespace detail

// Takes a booted container to running. The root and the mounts are prepared as descriptors, then
// the cgroup, the plan and the standard streams; spawn starts the init, and its namespaces are
// opened for later processes to join. The container's lock is held for the state check, the cgroup
// and the final update, not during the mounts or the spawn.
void Container::Impl::startInit(Process::Impl& process) {
  std::shared_ptr<detail::LogSink> sink;
  {
    std::unique_lock lock(mutex);
    if (destroyed) fail(ErrorCode::notFound, "container " + spec.id + " not found");
    // Only the process that is the container's current init may start it, and only from the booted
    // state, so a second start is refused.
    if (state != State::booted || init.get() != &process)
      fail(ErrorCode::invalidState, "container " + spec.id + " is not booted");
    sink = log;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    detail::Launch launch;
    auto rootMount = detail::mountRoot(rootfsPath());
    launch.rootMount = std::move(rootMount.mount);
    const auto rootMounted = msSince(start);
    detail::ContainerImages images;
    if (rootMount.image) images.push_back(*rootMount.image);
    // The run's own copy of the init settings (its environment may hold more).
    ProcessSpec initSpec = process.spec;
    // Checked before the init program is put in front: afterwards the executable would no longer
    // be empty, and the missing command would go unnoticed here.
    if (initSpec.executable.empty()) fail(ErrorCode::notFound, "failed to find target executable (none given)");
    std::vector<Mount> mounts = spec.mounts;
    if (spec.useInit) {
      // The init runs the command, and the container gets it as Docker Engine places its own.
      std::error_code ec;
      if (!fs::is_regular_file(runtime->options.initProgram, ec))
        fail(ErrorCode::internalError, "the containers' init " + runtime->options.initProgram.string() + " is missing");
      mounts.push_back({MountKind::bind, runtime->options.initProgram.string(), kInitPath, {"ro", "nosuid", "nodev"}});
      // The command has to be copied into the arguments before the next line replaces it. "ls"
      // with "-l" becomes "/sbin/docker-init" with "--", "ls", "-l".
      initSpec.arguments.insert(initSpec.arguments.begin(), {"--", initSpec.executable});
      initSpec.executable = kInitPath;
    }
    auto user = detail::resolveUser(launch.rootMount.get(), initSpec);
    // The candidates go to the child unchecked, unlike in startProcess: the mounts are not on the
    // root yet, and one of them may bring the executable, as the init program's own mount does.
    auto candidates = detail::executableCandidates(initSpec.executable, detail::pathVariable(initSpec.environment));
    launch.setCommand(initSpec, user, std::move(candidates), capabilities);

    // Parents before children: sort by depth, keeping the given order otherwise.
    std::vector<std::size_t> order(mounts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Depth is the number of slashes: "/data/cache" has 2 and "/data" has 1, so "/data" is mounted
    // first even when it is given last. The other way round it would cover the mount beneath it.
    auto depth = [&](std::size_t i) { return std::count(mounts[i].destination.begin(), mounts[i].destination.end(), '/'); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth(a) < depth(b); });
    // launch.mounts keeps pointers into these strings while the loop adds more, so the vector must
    // not reallocate.
    launch.mountDestinations.reserve(order.size());
    const bool ownUsers = spec.userNamespace.count > 0;
    std::vector<std::pair<fs::path, bool>> mountPoints;
    if (ownUsers)
      for (const char* system : {"/proc", "/dev", "/sys"}) mountPoints.emplace_back(system, false);
    for (std::size_t i : order) {
      const Mount& m = mounts[i];
      bool file = false;
      Fd fd;
      switch (m.kind) {
        case MountKind::image: fd = detail::mountImage(m.source, m.options); break;
        case MountKind::bind: fd = detail::mountBind(m.source, m.options, file); break;
        case MountKind::tmpfs: fd = detail::mountTmpfs(ownUsers ? ownedTmpfs(m.options, spec.userNamespace) : m.options); break;
      }
      // "noidmap": what the container's IDs make there is theirs on disk, as the host sees them.
      if (ownUsers && m.kind != MountKind::tmpfs && std::find(m.options.begin(), m.options.end(), "noidmap") == m.options.end())
        launch.idmapped.emplace_back(fd.get(), m.source);
      // `file` tells whether the mount point has to be a file or a directory; mountBind sets it
      // from the source, and for the other kinds it stays false.
      if (ownUsers) mountPoints.emplace_back(m.destination, file);
      if (m.kind == MountKind::image)
        if (auto image = detail::containerImageOf(fd.get(), m.source)) images.push_back(*image);
      launch.mountDestinations.push_back(m.destination);
      // The number is noted before the descriptor moves into mountFds, which keeps it open until
      // the launch ends; moving does not change the number.
      launch.mounts.push_back({fd.get(), launch.mountDestinations.back().c_str(), file});
      launch.mountFds.push_back(std::move(fd));
    }
    detail::setSysctls(launch, spec.sysctls);

    {
      std::lock_guard lock(mutex);
      cgroups.create(runtime->cgroupHost, runtime->options.cgroupName, spec.id, spec.resources);
      launch.setCgroups(cgroups.openProcs());
      launch.setCgroupView(cgroups, runtime->cgroupHost);
    }
    if (ownUsers) {
      if (!spec.networkNamespace.empty())
        fail(ErrorCode::invalidArgument, "a container with a user namespace of its own joins no network namespace");
      // Needs the list complete, so it comes after the loop over the mounts, and it comes before
      // the clone so that the child finds its mount points there.
      detail::makeMountPoints(launch.rootMount.get(), mountPoints);
      launch.idMapping = spec.userNamespace;
      // The root of a user namespace may not create device nodes, so the host's devices are bound
      // in the parent and handed over as descriptors.
      launch.deviceFds = detail::bindDevices();
      for (const auto& fd : launch.deviceFds) launch.deviceRaw.push_back(fd.get());
    }
    if (!spec.networkNamespace.empty()) {
      launch.netns.reset(::open(spec.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC));
      if (!launch.netns) failErrno(ErrorCode::notFound, "cannot open network namespace " + spec.networkNamespace.string(), errno);
    }
    // Without a host name the first 12 characters of the ID serve, or the whole ID when it is
    // shorter.
    launch.hostname = spec.hostname.empty() ? spec.id.substr(0, 12) : spec.hostname;
    // The root is moved onto the container directory inside the container's
    // own mount namespace only; the host never sees that mount.
    launch.rootDir = spec.directory.string();
    // A size of 0 means the default of 64 MiB, which gives "mode=1777,size=67108864".
    launch.shmOptions = "mode=1777,size=" + std::to_string(spec.shmSizeBytes ? spec.shmSizeBytes : 64ull << 20);
    launch.devOptions = "mode=755,size=65536k";
    // The host's root mounts them: they are the namespace's root's.
    if (ownUsers)
      for (auto* options : {&launch.shmOptions, &launch.devOptions})
        *options += ",uid=" + std::to_string(spec.userNamespace.hostId) + ",gid=" + std::to_string(spec.userNamespace.hostId);

    detail::planInit(launch, runtime->devNull.get(), spec.readOnlyRoot);

    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays;
    process.prepareStdio(launch, sink, relays);

    // A mount checks an image marked with errors; one in use elsewhere keeps its mark.
    bool damaged = ext4::errorsMarked(rootfsPath());
    for (const auto& m : mounts) damaged = damaged || (m.kind == MountKind::image && ext4::errorsMarked(m.source));
    // No flag for a user namespace: where there is one, spawn makes it beforehand. A network
    // namespace is added below when there is none to join.
    std::uint64_t flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC;
    if (!launch.netns) flags |= CLONE_NEWNET;
    const auto prepared = msSince(start);
    Fd pidfd;
    // One unchangeable list is shared by the server of file system calls and the container, which
    // hands it on to processes that join later.
    auto shared = std::make_shared<const detail::ContainerImages>(std::move(images));
    int pid = detail::spawn(launch, flags, -1, pidfd, initSpec, runtime->fileSystemCalls.get(), shared);
    spdlog::debug("container {}: root mounted in {:.1f} ms, all mounts and the rest in {:.1f} ms, running after {:.1f} ms",
                  spec.id, rootMounted, prepared, msSince(start));

    {
      std::lock_guard lock(mutex);
      // Opened through the init's PID, which still names it because nothing here has waited for it
      // yet. The descriptors keep the namespaces within reach for startProcess.
      auto open = [&](const std::string& what, int type = O_RDONLY) {
        return Fd(::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), type | O_CLOEXEC));
      };
      nsPid = open("ns/pid");
      nsIpc = open("ns/ipc");
      nsUts = open("ns/uts");
      nsNet = open("ns/net");
      nsMnt = open("ns/mnt");
      // Other hierarchies got folders in place of a cgroup namespace (setCgroupView), so there is
      // none to keep, and startProcess then skips that join.
      if (cgroups.unified()) nsCgroup = open("ns/cgroup");
      nsUser = std::move(launch.userNamespace);
      nsMntOuter = std::move(launch.outerMounts);
      root = open("root", O_PATH | O_DIRECTORY);
      pidNamespace = detail::nsLink(pid, "pid");
      initPid = pid;
      this->images = shared;
      upperRoot = std::move(rootMount.upper);
      state = State::running;
      ++run;
      // The errors of the last run stay shown until a check at a mount has repaired them.
      if (!damaged) filesystemFailure.clear();
    }
    process.launched(pid, std::move(pidfd), std::move(relays));
    if (runtime) runtime->nudgeSpaceChecks();
  } catch (...) {
    // The launch was local to the try block, so its mounts and cgroup descriptors are already
    // closed when the cgroup is removed. The caller gets the first error unchanged.
    std::lock_guard lock(mutex);
    cgroups.remove();
    throw;
  }
}

// Starts a further process in a running container. Copies of the container's descriptors are taken
// under its lock and the rest goes on without it; should the init end meanwhile, the copies stay
// valid and the clone fails with "the container is not running".
void Container::Impl::startProcess(Process::Impl& process) {
  detail::Launch launch;
  std::shared_ptr<const detail::ContainerImages> shared;
  {
    std::unique_lock lock(mutex);
    requireRunning(lock);
    launch.rootFd = dupLocked(root);
    launch.joinFds[0] = dupLocked(nsIpc);
    launch.joinFds[1] = dupLocked(nsUts);
    launch.joinFds[2] = dupLocked(nsNet);
    launch.joinFds[3] = dupLocked(nsMnt);
    // The PID namespace is not for the child to join: spawn gets it at the end and clones from
    // within it.
    launch.joinFds[4] = dupLocked(nsPid);
    launch.setCgroups(cgroups.openProcs());
    if (nsCgroup) launch.joinCgroup = dupLocked(nsCgroup);
    if (nsUser) launch.joinUser = dupLocked(nsUser);
    shared = images;
  }
  const ProcessSpec& ps = process.spec;
  auto user = detail::resolveUser(launch.rootFd.get(), ps);
  auto candidates = detail::executableCandidates(ps.executable, detail::pathVariable(ps.environment));
  // The root is complete in a running container, so a missing executable is found before anything
  // is cloned, and the child gets the one path that was found.
  auto found = detail::findExecutable(launch.rootFd.get(), candidates);
  if (!found) fail(ErrorCode::notFound, missingExecutable(ps.executable));
  launch.setCommand(ps, user, {*found}, capabilities);

  auto& plan = launch.plan;
  plan.devNullFd = runtime->devNull.get();
  plan.rootFd = launch.rootFd.get();
  plan.joinUserFd = launch.joinUser.get();
  // The types stand in the order in which joinFds was filled above: IPC, UTS, network, mount.
  // Change both together, as setns refuses a descriptor of another type.
  const int types[4] = {CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWNS};
  for (int i = 0; i < 4; ++i) {
    plan.joinFds[i] = launch.joinFds[i].get();
    plan.joinTypes[i] = types[i];
  }
  // The fifth place in the plan is the cgroup namespace, while the fifth in launch.joinFds is the
  // PID namespace; the two arrays match in their first four places only.
  if (launch.joinCgroup) {
    plan.joinFds[4] = launch.joinCgroup.get();
    plan.joinTypes[4] = CLONE_NEWCGROUP;
  }

  std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays;
  // No log sink is passed: the container's log is handed over for its init alone.
  process.prepareStdio(launch, nullptr, relays);
  Fd pidfd;
  int pid = detail::spawn(launch, 0, launch.joinFds[4].get(), pidfd, ps, runtime->fileSystemCalls.get(), std::move(shared));
  process.launched(pid, std::move(pidfd), std::move(relays));
}

}  // namespace hostservice::runtime
