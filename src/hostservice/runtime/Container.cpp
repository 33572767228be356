// A container's operations: its boot (the root image made at the first), its processes, a signal
// and a stop, its network namespace, and its removal.

#include "RuntimeImpl.hpp"
#include "UserNamespace.hpp"
#include "RootLayers.hpp"
#include "SpaceReturns.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <spdlog/spdlog.h>

#include "hostservice/detail/Elapsed.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime {

namespace fs = std::filesystem;
using detail::fail;
using detail::failErrno;
using hostservice::detail::msSince;

// Carries a container from boot to removal, with its state, process handles and namespace
// descriptors kept in one shared Impl behind one mutex. bootstrap claims the booted state and
// prepares the init process without starting it; stop and destroy end that process, or fail its
// start if it never began. Methods that wait, signal or mount copy what they need under the mutex
// and then work without it, so a slow step does not block a look at the state. When init is gone,
// initReaped hands the namespace descriptors to its caller, markStopped moves the state and
// notifyExit runs the callbacks. The attach methods mount into the live container from a separate
// thread, and destroy removes the files last.
std::vector<Fd> Container::Impl::imageMounts() const {
  std::lock_guard lock(mutex);
  std::vector<Fd> images;
  if (!root) return images;
  // Opening "." gives the caller a descriptor of its own, which still works after initReaped has
  // taken `root` away.
  images.emplace_back(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& m : spec.mounts)
    if (m.kind == MountKind::image) images.push_back(detail::openInRoot(root.get(), m.destination, O_RDONLY | O_DIRECTORY));
  // A read-only mount gives nothing back through itself.
  std::erase_if(images, [](const Fd& fd) {
    // Failed opens are dropped here too, along with mounts that cannot be queried, so the result
    // may be empty and its first entry need not be the root.
    struct statvfs st{};
    return !fd || ::fstatvfs(fd.get(), &st) != 0 || (st.f_flag & ST_RDONLY);
  });
  return images;
}

std::vector<Fd> Container::Impl::initReaped() {
  std::lock_guard lock(mutex);
  // Nothing of ours may keep the container's mount namespace (and with it the
  // root file system) alive once its init has gone: the caller closes these.
  std::vector<Fd> handles;
  // Moved out rather than closed here: dropping the last reference to a mount namespace can take
  // long, and the caller does it after the mutex is free.
  for (Fd* fd : {&nsPid, &nsIpc, &nsUts, &nsNet, &nsMnt, &nsCgroup, &nsUser, &nsMntOuter, &root})
    if (*fd) handles.push_back(std::move(*fd));
  upperRoot.reset();
  initPid = 0;
  // Read before the groups are removed on the next line; from then on the stored flag is the
  // answer.
  oomKilled = cgroups.oomKilled();
  cgroups.remove();
  return handles;
}

void Container::Impl::markStopped() {
  std::shared_ptr<detail::LogSink> ended;  // its writer thread ends outside the lock
  // Declared after `ended`, so it is destroyed first: the mutex is already released when the last
  // reference to the sink may go.
  std::lock_guard lock(mutex);
  // A container that is neither running nor booted keeps its state, but waiters on `cv` are woken
  // in either case.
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
    // Works on a copy so that a callback may call state() or onExit(), which take this mutex,
    // without deadlock. A callback registered during the round is not part of it.
    callbacks = exitCallbacks;
  }
  for (auto& callback : callbacks) {
    // What one callback throws is swallowed, so that the later ones still run.
    try {
      callback(exitStatus);
    } catch (...) {
    }
  }
}

Container::Container(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Container::~Container() = default;

// Returned by reference and without the mutex: the reference is good only while something keeps
// the Impl alive.
const std::string& Container::id() const { return impl_->spec.id; }
const ContainerSpec& Container::spec() const { return impl_->spec; }

// A snapshot: the state may have moved on by the time the caller looks at it.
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

bool Container::oomKilled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->oomKilled;
}

namespace {

// Without a '=', find returns npos and the whole entry is the name: "PATH=/bin" and "PATH" both
// give "PATH".
std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Entries of `over` win by name and keep the place of the one they replace; new names go to the
// end. {A=1, B=2} with {B=3, C=4} gives {A=1, B=3, C=4}. An entry such as "=x" has an empty name
// and is skipped.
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

// Works in three steps: claim the booted state under the mutex, make the directory, root image and
// log without it, then publish the new init under it again. A failure on the way puts the former
// state back, so the boot can be tried anew. The process returned is prepared, not yet started.
std::shared_ptr<Process> Container::bootstrap(Stdio stdio, const std::vector<std::string>& environment) {
  auto& c = *impl_;
  State previous;
  {
    std::lock_guard lock(c.mutex);
    if (c.destroyed) fail(ErrorCode::notFound, "container " + c.spec.id + " not found");
    if (c.state == State::booted || c.state == State::running)
      fail(ErrorCode::invalidState, "container " + c.spec.id + " is already booted");
    previous = c.state;
    // Set before the slow work, so that a second bootstrap meanwhile is refused instead of making
    // the same root image.
    c.state = State::booted;
  }
  try {
    fs::create_directories(c.spec.directory);
    // A root image left by an earlier boot is used as it stands, with what the container wrote to
    // it; `imageRootfs` is needed only when there is none.
    if (!fs::exists(c.rootfsPath())) {
      if (c.spec.imageRootfs.empty())
        fail(ErrorCode::invalidArgument, "container " + c.spec.id + " has no root file system image");
      const auto start = std::chrono::steady_clock::now();
      // On a full host it waits for what a removal is still giving back.
      detail::allocateAwaitingReturns(c.spec.directory.parent_path(), [&] {
        detail::makeRoot(c.rootfsPath(), c.spec.imageRootfs, c.spec.layeredRoot);
      });
      spdlog::debug("container {}: root image made in {:.1f} ms", c.spec.id, msSince(start));
    }
    // Opened without O_TRUNC: the open itself keeps the output of earlier boots.
    Fd logFile(::open(c.logPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
    if (!logFile) failErrno(ErrorCode::internalError, "cannot open " + c.logPath().string(), errno);
    auto sink = std::make_shared<detail::LogSink>(std::move(logFile));

    auto process = std::make_shared<Process::Impl>();
    process->runtime = c.runtime;
    process->container = impl_;
    process->id = c.spec.id;
    process->spec = c.spec.init;
    // Changes the process's own copy of the spec, so the variables passed for this boot do not
    // carry over into the next one.
    process->spec.environment = overlayEnvironment(std::move(process->spec.environment), environment);
    process->init = true;
    process->stdio = std::move(stdio);
    // Init, its log and the emptied process table appear together under one lock. Clearing the
    // table frees the ids used in an earlier boot.
    std::lock_guard lock(c.mutex);
    c.init = process;
    c.log = std::move(sink);
    c.stateBeforeBoot = previous;
    c.processes.clear();
    return std::make_shared<Process>(process);
  } catch (const fs::filesystem_error& error) {
    // Leaving the try block has already released its lock, so taking the mutex again cannot
    // deadlock. A file system error is passed on as a HostError, the type callers here catch.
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
    // The shared pointer keeps the process object alive once the mutex is released, even if
    // destroy drops `init` meanwhile.
    process = impl_->init;
  }
  if (!process) fail(ErrorCode::invalidState, "container " + impl_->spec.id + " is not running");
  process->attachInput(std::move(input));
}

std::shared_ptr<Process> Container::createProcess(std::string processId, ProcessSpec spec, Stdio stdio) {
  auto& c = *impl_;
  std::unique_lock lock(c.mutex);
  c.requireRunning(lock);
  // Finished processes are swept here, not when they exit: once `delivered` is set, the id can be
  // used again. The process's mutex is taken while the container's is held, so code that takes
  // both must keep this order or risk a deadlock.
  std::erase_if(c.processes, [](const auto& entry) {
    std::lock_guard plock(entry.second->mutex);
    return entry.second->delivered;
  });
  // The container's own id is reserved for init, which process() looks up first under that name.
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

// Gives null for an unknown id. Each call makes a new handle on the same shared process state.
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
    // Stopping a container that is neither running nor booted is no error: there is nothing to
    // end.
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
      // Test and set under the process's mutex: whoever finds `started` false owns the outcome.
      // destroy uses the same claim, so of two such callers only one calls failStart.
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
  // A negative timeout waits without limit and never sends SIGKILL. With 5000 ms, a process that
  // ignores `signal` gets SIGKILL after five seconds.
  if (timeout.count() < 0) {
    process.wait();
  } else if (!process.waitFor(timeout)) {
    try {
      process.kill(SIGKILL);
    } catch (const HostError&) {
    }
    // SIGKILL takes effect after kill returns, so the end is still awaited. A kill that failed
    // because the process had just ended comes here too.
    process.wait();
  }
}

// A socket belongs to the network namespace it was created in for its whole life, so only the
// creation has to run inside; the caller can use it from its own namespace.
Fd socketInNetworkNamespace(int nsFd, int domain, int type) {
  int error = 0;
  Fd socket = detail::inThreadNamespace(nsFd, CLONE_NEWNET, "/proc/thread-self/ns/net", [&] {
    Fd s(::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Saved at once and restored below, because the work of leaving the namespace may overwrite
    // errno before the caller reads it.
    if (!s) error = errno;
    return s;
  });
  if (!socket) errno = error;
  return socket;
}

namespace {

// Runs `body` with the directory `destination` of the mount namespace `mountNamespace` (made
// where missing, no link followed), on a thread of its own that shares no file system context
// with the daemon's. With `mapped` (the container's own user namespace), what it makes there is
// that namespace's root's.
template <class Body>
void inContainerDirectory(int mountNamespace, const fs::path& destination, const std::string& id,
                          const IdMapping* mapped, Body&& body) {
  // An exception that leaves a thread's function terminates the program, so it is carried over and
  // rethrown after the join.
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      // The kernel refuses to move a thread into another mount namespace while it shares its root
      // and working directory with other threads, hence the unshare first.
      if (::unshare(CLONE_FS) != 0 || ::setns(mountNamespace, CLONE_NEWNS) != 0)
        failErrno(ErrorCode::internalError, "cannot enter the mount namespace of " + id, errno);
      if (mapped) detail::touchFilesAsMappedRoot(*mapped);
      // Entering the mount namespace has also reset this thread's root, so "/" is now the
      // container's.
      Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Goes down one name at a time because O_NOFOLLOW guards only the last part of a path. For
      // /run/images it makes and opens "run", then "images" inside it; a symbolic link at either
      // place makes the open fail rather than lead elsewhere.
      for (const auto& part : destination.relative_path()) {
        const auto name = part.string();
        if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
          failErrno(ErrorCode::internalError, "cannot make " + destination.string() + " in " + id, errno);
        Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) failErrno(ErrorCode::internalError, "cannot open " + destination.string() + " in " + id, errno);
        dir = std::move(next);
      }
      body(dir.get());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The lambda captures by reference, so the thread must end before this frame does.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void requireContainerPath(const fs::path& target, const std::string& what) {
  // "/run/../etc" normalizes to "/etc", differs from what was given and is refused, as is a
  // relative path.
  if (!target.is_absolute() || target.lexically_normal() != target)
    fail(ErrorCode::invalidArgument, "cannot attach " + what + " at " + target.string());
  for (const auto& part : target.relative_path())
    if (part == ".." || part == ".") fail(ErrorCode::invalidArgument, "cannot attach " + what + " at " + target.string());
}

}  // namespace

std::vector<std::string> Container::attachReadOnly(const std::vector<fs::path>& stack, const std::string& destination) {
  const fs::path target(destination);
  requireContainerPath(target, "images");
  if (stack.empty()) fail(ErrorCode::invalidArgument, "cannot attach images at " + destination);
  Fd mountNamespace, users;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    // Attached where the host's root made the container's mounts, they reach the container's own
    // mount namespace locked: its root can clear none of their flags.
    mountNamespace = impl_->dupLocked(impl_->nsMntOuter ? impl_->nsMntOuter : impl_->nsMnt);
    // Duplicates, because the container may exit during the mounting below and initReaped then
    // takes the originals.
    if (impl_->nsUser) users = impl_->dupLocked(impl_->nsUser);
  }
  std::vector<Fd> mounts;
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID;
  // The mounts are prepared before the container is touched: if one image fails here, nothing has
  // been attached yet.
  for (const auto& image : stack) {
    mounts.push_back(detail::mountSnapshot(image));
    // Set before the mount is attached, so that processes in the container never see it with
    // working device nodes or set-user-ID programs.
    if (::mount_setattr(mounts.back().get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0)
      failErrno(ErrorCode::internalError, "cannot set the options of an image for " + impl_->spec.id, errno);
    // Must come before move_mount: the kernel accepts an ID mapping only on a mount that is not
    // yet attached anywhere.
    if (users) detail::idmapMount(mounts.back().get(), users.get(), image.string());
  }
  const auto* mapped = users ? &impl_->spec.userNamespace : nullptr;
  inContainerDirectory(mountNamespace.get(), target, impl_->spec.id, mapped, [&](int dir) {
    // Each image goes onto a directory named by its index: three images at /layers land on
    // /layers/0, /layers/1 and /layers/2. A directory that already exists is used again.
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const auto name = std::to_string(i);
      if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
        failErrno(ErrorCode::internalError, "cannot make " + destination + " in " + impl_->spec.id, errno);
      if (::move_mount(mounts[i].get(), "", dir, name.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        failErrno(ErrorCode::internalError, "cannot attach an image at " + destination + " in " + impl_->spec.id, errno);
    }
  });
  std::vector<std::string> layers;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    auto level = target / std::to_string(i);
    // Only the last image contributes its top directory; those before it contribute their
    // kUpperDirectory. With three images, 0 and 1 get the suffix and 2 does not; a single image
    // gets none. The paths are as seen inside the container, in the order of `stack`.
    layers.push_back((i + 1 < stack.size() ? level / ext4::kUpperDirectory : level).string());
  }
  return layers;
}

void Container::attachNamespace(const fs::path& namespaceFile, const std::string& destination) {
  const fs::path target(destination);
  requireContainerPath(target, "a namespace");
  // "/run/" and "/" pass the check above but end in no file name, and a namespace needs a file to
  // be mounted on.
  if (!target.has_filename()) fail(ErrorCode::invalidArgument, "cannot attach a namespace at " + destination);
  Fd mountNamespace;
  bool ownUsers = false;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    mountNamespace = impl_->dupLocked(impl_->nsMnt);
    ownUsers = static_cast<bool>(impl_->nsUser);
  }
  // Cloned here, before the worker enters the container, because `namespaceFile` is a path of the
  // host's. The clone is a detached mount of its own, and the host's stays where it is.
  Fd tree(::open_tree(AT_FDCWD, namespaceFile.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (!tree) failErrno(ErrorCode::internalError, "cannot open " + namespaceFile.string(), errno);
  const auto name = target.filename().string();
  const auto* mapped = ownUsers ? &impl_->spec.userNamespace : nullptr;
  inContainerDirectory(mountNamespace.get(), target.parent_path(), impl_->spec.id, mapped, [&](int dir) {
    // Makes the file to mount on, or takes one already there. O_NOFOLLOW refuses a symbolic link,
    // and O_NONBLOCK keeps a FIFO of that name from hanging the open; the type check below then
    // rejects it.
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) failErrno(ErrorCode::internalError, "cannot make " + destination + " in " + impl_->spec.id, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      fail(ErrorCode::invalidState, destination + " in " + impl_->spec.id + " is not a file");
    if (::move_mount(tree.get(), "", dir, name.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      failErrno(ErrorCode::internalError, "cannot attach a namespace at " + destination + " in " + impl_->spec.id, errno);
  });
}

Fd Container::networkNamespace() const {
  std::unique_lock lock(impl_->mutex);
  impl_->requireRunning(lock);
  return impl_->dupLocked(impl_->nsNet);
}

Fd Container::userNamespace() const {
  std::unique_lock lock(impl_->mutex);
  impl_->requireRunning(lock);
  // An empty descriptor tells the caller that the container has no user namespace of its own.
  return impl_->nsUser ? impl_->dupLocked(impl_->nsUser) : Fd();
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
    // The socket is non-blocking, so EINPROGRESS is the normal answer for a connection still being
    // made; the poll below bounds the wait to 5000 ms.
    if (errno != EINPROGRESS) failErrno(ErrorCode::internalError, what, errno);
    pollfd p{socket.get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) fail(ErrorCode::timeout, what + ": timed out");
    // POLLOUT is also raised when the connection failed, so SO_ERROR decides: a port nobody
    // listens on gives ECONNREFUSED here.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) failErrno(ErrorCode::internalError, what, error);
  }
  // Non-blocking mode served only the bounded connect; the caller gets a blocking socket.
  int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

// Only stores the callback: one added after notifyExit has copied the list is not called for that
// exit. destroy drops those stored.
void Container::onExit(std::function<void(int)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->exitCallbacks.push_back(std::move(callback));
}

void Container::destroy() {
  std::shared_ptr<Process::Impl> init, unstarted;
  // Lives until the method returns, so its span includes the removal of the files at the end.
  detail::SpaceReturn returning;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->destroyed) return;
    // At most one of the two is set. A container already stopped sets neither and goes straight on
    // to the cleanup.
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
    // From here on bootstrap reports the container as not found. This comes after the waits above,
    // since the steps below drop what an ending process may still use.
    impl_->destroyed = true;
    impl_->init.reset();
    impl_->processes.clear();
    impl_->log.reset();
    impl_->exitCallbacks.clear();
    impl_->cgroups.remove();
  }
  // Removing a large image takes a while: no look at the container waits for it. The caller
  // does: the host has the image's space back when this returns. Its loop devices hold its
  // images until its file systems are unmounted, which may end after its last process.
  const auto start = std::chrono::steady_clock::now();
  // Running out of time only warns: the files are removed regardless, and a file still held by a
  // loop device gives its space back when the device releases it.
  if (!detail::awaitLoopsReleased(impl_->spec.directory, detail::kSpaceReturnBound))
    spdlog::warn("container {}: a loop device still reads its images: their space comes back once it lets go",
                 impl_->spec.id);
  const auto released = msSince(start);
  std::error_code ignored;
  // The error_code form does not throw, so files that cannot be removed do not make destroy fail.
  fs::remove_all(impl_->spec.directory, ignored);
  spdlog::debug("container {}: files removed in {:.1f} ms (loop devices let go after {:.1f} ms)", impl_->spec.id,
                msSince(start), released);
}

// --- Runtime ----------------------------------------------------------------

}  // namespace hostservice::runtime
