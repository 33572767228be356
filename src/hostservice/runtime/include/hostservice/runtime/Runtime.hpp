#pragma once
// Linux container runtime of the host-service daemon (run as root).
//
// A container is a process tree in its own PID, mount, UTS, IPC and network
// namespaces, rooted in its loop-mounted `rootfs.ext4` (in the container directory): an
// overlay's upper layer over its read-only image, or a copy of that image. The runtime owns
// every process's stdio relay: output of a container's init process goes to the container's
// output log and, when descriptors were handed in, to those too. A process started in a
// running container writes straight to the descriptors it was handed (its output is
// not part of the container's log); with a terminal, its output is relayed
// from the terminal to the handed standard output.
//
// Threading: every class is thread-safe (each guards its state with a mutex
// held for short sections). Exit callbacks run on the runtime's own supervisor
// thread and must not block. Calls marked "blocks" do file or process work and
// belong on a blocking-job pool, not on an event loop.
// Errors are `hostservice::HostError`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostservice/runtime/Fd.hpp"
#include "hostservice/runtime/Signals.hpp"

namespace hostservice::runtime {

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
};

// One resource limit; `kind` is "RLIMIT_NOFILE" or "nofile" (any case).
// UINT64_MAX means unlimited.
struct ResourceLimit {
  std::string kind;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

struct ProcessSpec {
  // Absolute path inside the container, or a name looked up in the PATH of
  // `environment` (a default PATH when it has none).
  std::string executable;
  std::vector<std::string> arguments;    // argv[1..]; argv[0] is `executable`
  std::vector<std::string> environment;  // "NAME=value"
  std::string workingDirectory = "/";
  bool terminal = false;
  std::optional<TerminalSize> terminalSize;  // initial size of the terminal
  // Init process only: without a terminal, standard input is a pipe whose write end the
  // runtime holds, so the process never reads end of input while no input is attached.
  // With `stdinOnce` that pipe is closed when the first attached input ends.
  bool openStdin = false;
  bool stdinOnce = false;
  // User as text ("name", "uid", "name:group", "uid:gid"), resolved in the
  // container's /etc/passwd and /etc/group. When empty, `uid` and `gid`.
  std::string user;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> supplementalGroups;
  std::vector<ResourceLimit> rlimits;
};

enum class MountKind {
  image,  // an ext4 image file, loop-mounted (named volumes, block mounts)
  bind,   // a host file or directory (shares such as the hosts file)
  tmpfs,
};

struct Mount {
  MountKind kind = MountKind::bind;
  std::string source;       // host path; ignored for tmpfs
  std::string destination;  // absolute path inside the container
  // "ro", "rw", "nosuid", "nodev", "noexec"; for tmpfs also "size=64m", "mode=1777".
  std::vector<std::string> options;
};

struct Resources {
  std::optional<std::uint64_t> memoryBytes;
  // Memory plus swap, as Docker's MemorySwap (-1: unlimited swap); absent: left as it is.
  std::optional<std::int64_t> memorySwapBytes;
  std::optional<double> cpus;
  std::optional<std::int64_t> pidsLimit;
  std::string cpusetCpus;  // "0-2,4"; empty: every processor
  std::string cpusetMems;  // memory nodes, the same way
};

// IDs 0 to count-1 of a user namespace as the host IDs from hostId on.
struct IdMapping {
  std::uint32_t hostId = 0;
  std::uint32_t count = 0;
};

struct ContainerSpec {
  std::string id;
  std::filesystem::path directory;    // containers/<id>/ (created when missing)
  std::filesystem::path imageRootfs;  // ext4 image the root is made from at the first bootstrap
  // imageRootfs is a snapshot that is never written: the root is an overlay over it, whose upper
  // layer is directory/rootfs.ext4; else rootfs.ext4 is a copy of it.
  bool layeredRoot = false;
  std::filesystem::path outputLog;    // empty: directory/"stdio.log"
  ProcessSpec init;
  std::string hostname;  // empty: the first 12 characters of `id`
  std::vector<Mount> mounts;
  bool readOnlyRoot = false;
  // PID 1 is the runtime's init (Runtime::Options::initProgram, bound read-only at
  // /sbin/docker-init), which runs `init` as its child: it forwards signals to it, reaps every
  // process that ends and exits with its status.
  bool useInit = false;
  // Only namespaced keys (kernel.shm*, kernel.msg*, kernel.sem, fs.mqueue.*, net.*).
  std::map<std::string, std::string> sysctls;
  std::uint64_t shmSizeBytes = 64ull << 20;
  // "CAP_NET_ADMIN" or "NET_ADMIN" (any case), or "ALL"; applied to a Docker-like default set.
  std::vector<std::string> capAdd;
  std::vector<std::string> capDrop;
  Resources resources;
  // Network namespace to join (for example /run/netns/<name>); empty: a new
  // one with only loopback, up.
  std::filesystem::path networkNamespace;
  // With a count: a user namespace of its own with this mapping, owning its other namespaces;
  // its bind mounts and attached images are idmapped into it and its tmpfs mounts belong to
  // its root. Its network namespace is then a new one of its own: none can be joined.
  IdMapping userNamespace;
};

// Standard descriptors handed to a process; absent ones are left empty.
// Ownership moves to the runtime, which closes each exactly once.
struct Stdio {
  Fd in;
  Fd out;
  Fd err;
};

// Each counter is absent when it cannot be read.
struct Statistics {
  std::optional<std::uint64_t> memoryUsageBytes;
  std::optional<std::uint64_t> memoryLimitBytes;
  std::optional<std::uint64_t> cpuUsageMicroseconds;
  std::optional<std::uint64_t> networkRxBytes;
  std::optional<std::uint64_t> networkTxBytes;
  std::optional<std::uint64_t> blockReadBytes;
  std::optional<std::uint64_t> blockWriteBytes;
  std::optional<std::uint64_t> processCount;
};

struct ProcessIds {
  int hostPid = 0;
  int containerPid = 0;
};

class Runtime;
class Container;

// One process: a container's init process or a process started in a running
// container. Exit status: the exit code, or 128+N when killed by signal N.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& id() const;
  int pid() const;  // host PID; 0 before the start
  bool terminal() const;

  // Launches the process (once; blocks briefly). A missing executable fails with a text
  // containing "failed to find target executable" and "executable file not found in $PATH" (or,
  // for a path, "no such file or directory").
  void start();
  // Sends a Linux signal; invalidState when the process is not running.
  void kill(int signal);
  // Sets the terminal size (TIOCSWINSZ); invalidState without a terminal.
  void resize(TerminalSize size);
  // The exit status once known: after the output relay has finished (or a
  // grace period of one second has passed) and, for an init process, after the
  // container's file systems have been released. -1 when no status was
  // obtained; 127 or 126 for a start that failed on the executable.
  std::optional<int> exitStatus() const;
  // Runs `callback(status)` once, on the supervisor thread right after the
  // waiters wake; at once on the caller's thread when the status is known.
  void onExit(std::function<void(int)> callback);
  int wait();  // blocks
  std::optional<int> waitFor(std::chrono::milliseconds timeout);  // blocks

  struct Impl;
  explicit Process(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class Container {
 public:
  enum class State { created, booted, running, stopped };

  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& id() const;
  const ContainerSpec& spec() const;
  State state() const;
  std::filesystem::path outputLogPath() const;
  std::filesystem::path rootfsPath() const;  // directory/rootfs.ext4
  // Empty, or the text of a file system of the current run that reported errors (its writes
  // may have been lost); set by the runtime's space checks.
  std::string filesystemFailure() const;
  // Whether the kernel killed a process of the last run for its memory limit; known when the
  // run's exit callbacks run.
  bool oomKilled() const;

  // Prepares a run (blocks): makes rootfs.ext4 at the first bootstrap, opens the output log
  // (each run appends to it) and gives the init process, which runs once started. invalidState "... is already booted" unless the
  // container is created or stopped. The descriptors are owned from here on.
  // `environment` ("NAME=value") is laid over the init process's environment for this run:
  // an entry replaces the one of the same name, new names are appended.
  std::shared_ptr<Process> bootstrap(Stdio stdio, const std::vector<std::string>& environment = {});
  // The init process of the current or last run, if any.
  std::shared_ptr<Process> initProcess() const;

  // A new process in the running container (started with Process::start());
  // invalidState when the container is not running.
  std::shared_ptr<Process> createProcess(std::string processId, ProcessSpec spec, Stdio stdio);
  std::shared_ptr<Process> process(const std::string& processId) const;

  // Feeds `input` to the running init process: into its terminal, or into its held-open
  // standard input (see ProcessSpec::openStdin). invalidState when the container is not
  // running or its init's standard input is not open (any more).
  void attachInput(Fd input);

  // Sends a signal to the init process; invalidState when not running.
  void kill(int signal);
  // Sends `signal`, waits up to `timeout`, then SIGKILL; returns once the
  // container has stopped (blocks). A booted container whose init was never started stops
  // as a failed start does (its init reports -1). Any other container is left alone.
  void stop(int signal, std::chrono::milliseconds timeout);

  Statistics statistics() const;                 // invalidState when not running
  std::vector<ProcessIds> processes() const;     // processes of the running container
  Fd dial(std::uint16_t port) const;             // TCP connection to 127.0.0.1:port inside the container's network
  Fd networkNamespace() const;                   // its network namespace; invalidState when not running
  Fd userNamespace() const;  // its own user namespace (ContainerSpec::userNamespace); none without; invalidState when not running
  // Mounts the images of a snapshot's stack (ext4::layerStack, the top first) read-only in the
  // running container's mount namespace, at `destination`/0, /1, … (made where missing, no link
  // followed), each from a read-only loop device over its file opened read-only: nothing in the
  // container can write them, a remount included. Gives the directories that hold each image's
  // own layer, the top first (an upper image's upper directory). invalidState when not running.
  std::vector<std::string> attachReadOnly(const std::vector<std::filesystem::path>& stack,
                                          const std::string& destination);
  // Binds the namespace file `namespaceFile` (such as a /run/netns entry) at the file
  // `destination` of the running container's mount namespace (made where missing, no link
  // followed), where its processes can join it. invalidState when not running.
  void attachNamespace(const std::filesystem::path& namespaceFile, const std::string& destination);
  // Writes a host file to `containerPath` (resolved inside the container's
  // root) with `mode`, owned by `owner` (uid, gid; root when none) (blocks). A running
  // container gets it through its root; a booted one whose init has not started yet in its
  // root image or, below a mount's destination, in that volume image or bind source, as its
  // start will mount them (invalidArgument below a tmpfs mount). invalidState otherwise.
  void copyIn(const std::filesystem::path& hostFile, const std::string& containerPath, std::uint32_t mode,
              bool createParents, std::optional<std::pair<std::uint32_t, std::uint32_t>> owner = std::nullopt);

  // Called after every run, once the init process has exited and the root
  // file system is released; on the supervisor thread, before the init
  // process's waiters hear of the exit (so it must not wait for them).
  void onExit(std::function<void(int status)> callback);

  // Stops a running container with SIGKILL, removes its cgroups and its
  // directory (blocks). The object is unusable afterwards; an init process
  // that was booted but never started reports -1 to its waiters.
  void destroy();

  struct Impl;
  explicit Container(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A new socket (close-on-exec, non-blocking) that lives in the network namespace `nsFd`;
// the calling thread moves there for the call and back.
Fd socketInNetworkNamespace(int nsFd, int domain, int type);

class Runtime {
 public:
  struct Options {
    std::string cgroupName = "hostservice";  // parent cgroup under each controller
    // The longest between two looks at the loop-mounted images of running containers, which
    // grow them as they fill, and how often their error counts are read; 0: never.
    std::chrono::milliseconds spaceCheckInterval{0};
    // Where the host's cgroups are: v1 hierarchies below it, or a unified (v2) hierarchy.
    std::filesystem::path cgroupRoot = "/sys/fs/cgroup";
    // The init of a container run with one (ContainerSpec::useInit); empty: hostd-init beside
    // the running program.
    std::filesystem::path initProgram;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // kills the containers that still run
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A container in the created state (its directory is created; nothing runs).
  std::shared_ptr<Container> create(ContainerSpec spec);
  // Ends what an earlier run of the service left of container `id`: processes
  // still in its cgroups are killed and the cgroups removed. Gives the number of
  // processes killed. Call before the container runs again.
  std::size_t reclaim(const std::string& id);
  // The same for every container cgroup below the service's own (at the service's start,
  // before any container runs).
  std::size_t reclaimAll();
  // Docker Engine's warning for each limit of `resources` this host has no controller for: a
  // start leaves those out.
  std::vector<std::string> discardedLimits(const Resources& resources) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The oldest kernel the runtime runs on (mount_setattr, and before it openat2, pidfd_getfd,
// close_range and seccomp user notification), and what of it this kernel lacks, as a sentence
// to fail with; none when it has everything.
inline constexpr const char* kOldestKernel = "5.12";
std::optional<std::string> missingKernelSupport();

// Whether containers' roots are overlays of their images here (else whole copies): the kernel is
// asked once to mount such a root in a scratch folder below `containers`; a refusal is logged.
bool rootOverlaySupported(const std::filesystem::path& containers);

// Runs `job` in a mount namespace of its own on the upper image `image` (ext4::makeLayerImage)
// mounted as an overlay over the images below it, at the path it is given (in `folder`, made and
// removed), so that what it writes lands in `image` as the overlay writes it (whiteouts, opaque
// directories, copies up). `image` is unmounted cleanly before it returns. Throws HostError.
void writeThroughOverlay(const std::filesystem::path& image, const std::filesystem::path& folder,
                         const std::function<void(const std::filesystem::path&)>& job);

}  // namespace hostservice::runtime
