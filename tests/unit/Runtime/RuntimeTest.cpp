#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "BusyboxImage.hpp"
#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"
#include "ImageGrowth.hpp"
#include "RootLayers.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// Reads until `needle` shows up, or to end of file when it is empty (or until the deadline).
std::string readUntil(int fd, const std::string& needle, std::string& seen, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (needle.empty() || seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

std::string readAll(int fd, std::chrono::milliseconds limit = 10s) {
  std::string seen;
  return readUntil(fd, "", seen, limit);
}

bool runCommandUntil(const std::string& command, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!runtime_test::runCommand(command)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry below `dir` with its type and its content (its size, hash and first bytes) or link
// target: what a byte-for-byte comparison of the folder needs.
std::map<std::string, std::string> folderContent(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) entries[name] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) entries[name] = "directory";
    else {
      const auto content = readFile(it->path());
      entries[name] = "file of " + std::to_string(content.size()) + " bytes, hash " +
                      std::to_string(std::hash<std::string>{}(content)) + ", starting " + content.substr(0, 16);
    }
  }
  return entries;
}

// The output of a host command, or nothing when it fails.
std::optional<std::string> commandOutput(const std::string& command) {
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr const char* kCgroup = "kbrt-test";
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    work_ = runtime_test::makeTempDir("kbrt");
    image_ = work_ / "image.ext4";
    if (!runtime_test::makeBusyboxImage(work_, image_)) image_.clear();
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!work_.empty()) fs::remove_all(work_, ignored);
    for (const char* controller : {"memory", "cpu", "cpuacct", "pids", "blkio"})
      ::rmdir((fs::path("/sys/fs/cgroup") / controller / kCgroup).c_str());
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "the runtime needs loop devices";
    ASSERT_FALSE(image_.empty()) << "could not build the busybox image";
    runtime_ = std::make_unique<Runtime>(Runtime::Options{kCgroup});
  }
  void TearDown() override {
    runtime_.reset();
    // The containers' images hold room on the host's disk.
    std::error_code ignored;
    if (!work_.empty()) fs::remove_all(work_ / "containers", ignored);
  }

  ContainerSpec spec(const std::string& id, std::vector<std::string> command) {
    return runtime_test::busyboxSpec(work_, image_, id, std::move(command));
  }

  ProcessSpec processSpec(std::vector<std::string> command) {
    ProcessSpec p;
    p.executable = command.front();
    p.arguments.assign(command.begin() + 1, command.end());
    p.environment = {"PATH=/bin"};
    return p;
  }

  // Boots and starts; the container keeps running `command`.
  std::pair<std::shared_ptr<Container>, std::shared_ptr<Process>> run(ContainerSpec s, Stdio stdio = {}) {
    auto container = runtime_->create(std::move(s));
    auto init = container->bootstrap(std::move(stdio));
    init->start();
    return {container, init};
  }

  // Standard output and error both into `out`.
  static Stdio mergedOutput(Pipe& out) {
    Stdio stdio;
    stdio.out = std::move(out.write);
    stdio.err.reset(::fcntl(stdio.out.get(), F_DUPFD_CLOEXEC, 0));
    return stdio;
  }

  // Standard input from `in`, standard output into `out`.
  static Stdio inputAndOutput(Pipe& in, Pipe& out) {
    Stdio stdio;
    stdio.in = std::move(in.read);
    stdio.out = std::move(out.write);
    return stdio;
  }

  // Runs a container to its end; returns (status, stdout+stderr).
  std::pair<int, std::string> runToEnd(ContainerSpec s) {
    Pipe out;
    auto [container, init] = run(std::move(s), mergedOutput(out));
    std::string text = readAll(out.read.get());
    return {init->wait(), text};
  }

  // Runs a process in `container`; returns (status, stdout+stderr).
  std::pair<int, std::string> exec(Container& container, const std::string& id, ProcessSpec p) {
    Pipe out;
    auto process = container.createProcess(id, std::move(p), mergedOutput(out));
    process->start();
    std::string text = readAll(out.read.get());
    return {process->wait(), text};
  }

  static inline fs::path work_;
  static inline fs::path image_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, OutputGoesToPipesAndLog) {
  // Standard error goes to a socket, which the relay copies instead of splicing.
  Pipe out;
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  Fd errRead(sockets[0]);
  Stdio stdio;
  stdio.out = std::move(out.write);
  stdio.err.reset(sockets[1]);
  auto [container, init] = run(spec("echo", {"sh", "-c", "echo to-out; echo to-err >&2"}), std::move(stdio));
  EXPECT_EQ(readAll(out.read.get()), "to-out\n");
  EXPECT_EQ(readAll(errRead.get()), "to-err\n");
  EXPECT_EQ(init->wait(), 0);
  std::string log = readFile(container->outputLogPath());
  EXPECT_NE(log.find("to-out\n"), std::string::npos);
  EXPECT_NE(log.find("to-err\n"), std::string::npos);
  EXPECT_EQ(container->state(), Container::State::stopped);
  EXPECT_TRUE(fs::exists(container->rootfsPath()));
}

TEST_F(RuntimeTest, LogAloneAndAcrossRuns) {
  auto container = runtime_->create(spec("logonly", {"sh", "-c", "echo run"}));
  for (int run = 0; run < 2; ++run) {
    auto init = container->bootstrap({});
    init->start();
    EXPECT_EQ(init->wait(), 0);
  }
  EXPECT_EQ(readFile(container->outputLogPath()), "run\nrun\n");
}

TEST_F(RuntimeTest, ExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool useInit;
    int expected;
  } cases[] = {
      {"code", {"sh", "-c", "exit 3"}, false, 3},
      {"true", {"true"}, false, 0},
      {"false", {"false"}, false, 1},
      // Under an init the shell is not PID 1, so it can die of its own signal.
      {"signal", {"sh", "-c", "kill -TERM $$; sleep 5"}, true, 128 + SIGTERM},
      {"initcode", {"sh", "-c", "exit 4"}, true, 4},
  };
  for (const auto& c : cases) {
    auto s = spec(std::string("status-") + c.name, c.command);
    s.useInit = c.useInit;
    auto [container, init] = run(std::move(s));
    EXPECT_EQ(init->wait(), c.expected) << c.name;
  }
}

// The init is a program of its own in the container, which runs as the container's processes
// do and shows nothing of the host; it reaps what its child leaves, and a command it cannot run
// ends the container with the shell's code.
TEST_F(RuntimeTest, AnInitRunsAsTheContainersProcesses) {
  auto s = spec("init-as-container",
                {"sh", "-c",
                 "tr '\\0' ' ' </proc/1/cmdline; echo; tr '\\0' '\\n' </proc/1/environ | grep -c kbrt; "
                 "grep -E '^Cap(Eff|Bnd)' /proc/1/status | tr -d '\\t'; grep -E '^Cap(Eff|Bnd)' /proc/self/status | tr -d '\\t'; "
                 "sh -c 'sleep 0.2 & exit 0'; sleep 0.5; grep -l zombie /proc/[0-9]*/status | wc -l"});
  s.useInit = true;
  s.init.environment.push_back("EXTRA=1");
  auto [status, text] = runToEnd(std::move(s));
  EXPECT_EQ(status, 0) << text;
  std::istringstream lines(text);
  std::string command, hostNames, capEff, capBnd, ownEff, ownBnd, zombies;
  std::getline(lines, command);
  std::getline(lines, hostNames);
  std::getline(lines, capEff);
  std::getline(lines, capBnd);
  std::getline(lines, ownEff);
  std::getline(lines, ownBnd);
  std::getline(lines, zombies);
  EXPECT_TRUE(command.starts_with("/sbin/docker-init -- sh -c ")) << text;
  EXPECT_EQ(hostNames, "0") << text;  // the container's work folder is named kbrt…
  EXPECT_EQ(capEff, ownEff) << text;
  EXPECT_EQ(capBnd, ownBnd) << text;
  EXPECT_EQ(capEff, "CapEff:00000000a80425fb") << text;
  EXPECT_EQ(zombies, "0") << text;

  auto missing = spec("init-missing", {"no-such-program"});
  missing.useInit = true;
  auto [missingStatus, missingText] = runToEnd(std::move(missing));
  EXPECT_EQ(missingStatus, 127);
  EXPECT_NE(missingText.find("no-such-program"), std::string::npos) << missingText;
}

TEST_F(RuntimeTest, KillReportsSignalStatus) {
  auto [container, init] = run(spec("killed", {"sleep", "100"}));
  EXPECT_EQ(container->state(), Container::State::running);
  container->kill(SIGKILL);
  EXPECT_EQ(init->wait(), 128 + SIGKILL);
  EXPECT_EQ(container->state(), Container::State::stopped);
  EXPECT_THROW(container->kill(SIGKILL), HostError);

  auto [other, otherInit] = run(spec("execkilled", {"sleep", "100"}));
  EXPECT_EQ(exec(*other, "p1", processSpec({"sh", "-c", "kill -9 $$"})).first, 128 + SIGKILL);
  other->kill(SIGKILL);
  otherInit->wait();
}

TEST_F(RuntimeTest, SeveralWaitersGetTheSameStatus) {
  auto [container, init] = run(spec("waiters", {"sh", "-c", "sleep 0.3; exit 5"}));
  std::atomic<int> callbacks{0}, containerCallbacks{0};
  std::atomic<bool> containerFirst{false};
  init->onExit([&](int status) {
    containerFirst = containerCallbacks.load() == 5;
    callbacks += status;
  });
  // The container's own callback (its record of the run) runs before any waiter hears of the exit.
  container->onExit([&](int status) {
    if (init->exitStatus()) ADD_FAILURE() << "a waiter knew of the exit first";
    containerCallbacks += status;
  });
  std::vector<int> statuses(4, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { statuses[i] = init->wait(); });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 5);
  EXPECT_EQ(init->exitStatus(), 5);
  EXPECT_EQ(containerCallbacks.load(), 5);
  // The waiters' callbacks run on the runtime's thread right after the waiters wake.
  for (int i = 0; i < 200 && callbacks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(callbacks.load(), 5);
  EXPECT_TRUE(containerFirst.load());
  int late = -1;
  init->onExit([&](int status) { late = status; });  // already known: runs at once
  EXPECT_EQ(late, 5);
}

TEST_F(RuntimeTest, StopWaitsThenKills) {
  // A shell as PID 1 has no handler for SIGTERM, so only the SIGKILL after the grace time ends it.
  auto [stubborn, stubbornInit] = run(spec("stubborn", {"sleep", "100"}));
  auto began = std::chrono::steady_clock::now();
  stubborn->stop(SIGTERM, 300ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(stubbornInit->exitStatus(), 128 + SIGKILL);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(stubborn->state(), Container::State::stopped);

  // One that handles it ends by itself, well before the grace time.
  Pipe out;
  Stdio stdio;
  stdio.out = std::move(out.write);
  auto [polite, politeInit] =
      run(spec("polite", {"sh", "-c", "trap 'exit 7' TERM; echo ready; while true; do sleep 0.05; done"}),
          std::move(stdio));
  std::string seen;
  readUntil(out.read.get(), "ready", seen);
  began = std::chrono::steady_clock::now();
  polite->stop(SIGTERM, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(politeInit->exitStatus(), 7);

  // With an init, the signal reaches the payload.
  auto s = spec("forwarded", {"sleep", "100"});
  s.useInit = true;
  auto [forwarded, forwardedInit] = run(std::move(s));
  EXPECT_EQ(forwarded->processes().size(), 2u);  // the init and its payload
  forwarded->stop(SIGTERM, 10s);
  EXPECT_EQ(forwardedInit->exitStatus(), 128 + SIGTERM);

  polite->stop(SIGTERM, 1s);  // not running: nothing happens
}

TEST_F(RuntimeTest, MissingExecutable) {
  auto container = runtime_->create(spec("missing", {"no-such-program"}));
  auto init = container->bootstrap({});
  try {
    init->start();
    FAIL() << "start succeeded";
  } catch (const HostError& error) {
    EXPECT_NE(std::string(error.what()).find("failed to find target executable no-such-program: exec: \"no-such-program\": "
                                             "executable file not found in $PATH"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(init->wait(), 127);
  EXPECT_NE(container->state(), Container::State::running);

  auto [running, runningInit] = run(spec("missing-exec", {"sleep", "100"}));
  const std::pair<const char*, const char*> programs[] = {
      {"nope", "failed to find target executable nope: exec: \"nope\": executable file not found in $PATH"},
      {"/bin/nope", "failed to find target executable /bin/nope: exec: \"/bin/nope\": stat /bin/nope: no such file or "
                    "directory"}};
  for (const auto& [program, text] : programs) {
    auto process = running->createProcess(std::string("p-") + (program + 1), processSpec({program}), {});
    try {
      process->start();
      FAIL() << "start succeeded";
    } catch (const HostError& error) {
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
  }
  running->kill(SIGKILL);
  runningInit->wait();
}

TEST_F(RuntimeTest, ProcessSettings) {
  auto s = spec("settings", {"sh", "-c", "id -u; id -g; id -G; hostname; echo $FOO; pwd; echo $HOME"});
  s.init.user = "app";
  s.init.environment.push_back("FOO=bar");
  s.init.workingDirectory = "/work/dir";
  s.hostname = "boxname";
  EXPECT_EQ(runToEnd(std::move(s)), std::make_pair(0, std::string("1000\n1000\n1000 50\nboxname\nbar\n/work/dir\n/home/app\n")));

  auto numeric = spec("settings-numeric", {"sh", "-c", "id -u; id -g"});
  numeric.init.uid = 33;
  numeric.init.gid = 44;
  EXPECT_EQ(runToEnd(std::move(numeric)), std::make_pair(0, std::string("33\n44\n")));

  auto unknown = spec("settings-unknown", {"true"});
  unknown.init.user = "nobody-here";
  auto c3 = runtime_->create(std::move(unknown));
  auto i3 = c3->bootstrap({});
  EXPECT_THROW(i3->start(), HostError);
}

TEST_F(RuntimeTest, DynamicEnvironmentHoldsForOneRun) {
  auto s = spec("dynenv", {"sh", "-c", "echo \"$FOO/$NEW\""});
  s.init.environment.push_back("FOO=configured");
  auto container = runtime_->create(std::move(s));
  auto runOnce = [&](std::vector<std::string> environment) {
    Pipe out;
    auto init = container->bootstrap(mergedOutput(out), environment);
    init->start();
    std::string text = readAll(out.read.get());
    EXPECT_EQ(init->wait(), 0);
    return text;
  };
  EXPECT_EQ(runOnce({"FOO=dynamic", "NEW=1"}), "dynamic/1\n");
  EXPECT_EQ(runOnce({}), "configured/\n");  // the configuration itself is unchanged
}

TEST_F(RuntimeTest, CapabilitiesSysctlsAndLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> add, drop;
    const char* effective;
  } cases[] = {
      {"default", {}, {}, "CapEff:\t00000000a80425fb"},
      {"dropall", {}, {"ALL"}, "CapEff:\t0000000000000000"},
      {"adddrop", {"CAP_NET_ADMIN"}, {"chown", "KILL"}, "CapEff:\t00000000a80435da"},
  };
  for (const auto& c : cases) {
    auto s = spec(std::string("caps-") + c.name, {"busybox", "grep", "CapEff", "/proc/self/status"});
    s.capAdd = c.add;
    s.capDrop = c.drop;
    EXPECT_EQ(runToEnd(std::move(s)), std::make_pair(0, std::string(c.effective) + "\n")) << c.name;
  }

  auto s = spec("limits", {"sh", "-c",
                           "cat /proc/sys/net/ipv4/ip_forward; ulimit -n; busybox df -k /dev/shm | busybox tail -1 | "
                           "busybox awk '{print $2}'; echo 0 > /proc/sys/net/ipv4/ip_forward || echo sys-read-only; "
                           "sleep 100"});
  s.sysctls["net.ipv4.ip_forward"] = "1";
  s.init.rlimits = {{"RLIMIT_NOFILE", 123, 123}};
  s.shmSizeBytes = 8 << 20;
  s.resources.memoryBytes = 256ull << 20;
  s.resources.cpus = 0.5;
  s.resources.pidsLimit = 64;
  Pipe out;
  Stdio stdio;
  stdio.out = std::move(out.write);
  stdio.err.reset(::fcntl(stdio.out.get(), F_DUPFD_CLOEXEC, 0));
  auto [container, init] = run(std::move(s), std::move(stdio));
  std::string seen;
  readUntil(out.read.get(), "sys-read-only\n", seen);
  EXPECT_NE(seen.find("1\n123\n8192\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sys-read-only"), std::string::npos) << seen;
  if (fs::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
    EXPECT_EQ(container->statistics().memoryLimitBytes, 256ull << 20);
  }
  fs::path cgroups = "/sys/fs/cgroup";
  if (fs::exists(cgroups / "cpu/cgroup.procs")) {
    EXPECT_EQ(readFile(cgroups / "cpu" / kCgroup / "limits/cpu.cfs_quota_us"), "50000\n");
  }
  if (fs::exists(cgroups / "pids/cgroup.procs")) {
    EXPECT_EQ(readFile(cgroups / "pids" / kCgroup / "limits/pids.max"), "64\n");
    std::string members = readFile(cgroups / "pids" / kCgroup / "limits/cgroup.procs");
    EXPECT_NE(("\n" + members).find("\n" + std::to_string(init->pid()) + "\n"), std::string::npos) << members;
  }
  container->kill(SIGKILL);
  init->wait();
}

TEST_F(RuntimeTest, JoinsAGivenNetworkNamespace) {
  auto [server, serverInit] = run(spec("netns-server", {"sh", "-c", "echo shared | busybox nc -l -p 9000"}));
  auto s = spec("netns-client", {"sh", "-c",
                                 "for i in $(busybox seq 50); do busybox nc 127.0.0.1 9000 2>/dev/null && exit 0; "
                                 "sleep 0.2; done; exit 1"});
  s.networkNamespace = "/proc/" + std::to_string(serverInit->pid()) + "/ns/net";
  EXPECT_EQ(runToEnd(std::move(s)), std::make_pair(0, std::string("shared\n")));
  server->stop(SIGKILL, 0ms);
  serverInit->wait();
}

TEST_F(RuntimeTest, TerminalResize) {
  auto [container, init] = run(spec("tty", {"sleep", "100"}));
  Pipe in, out;
  Stdio stdio;
  stdio.in = std::move(in.read);
  stdio.out = std::move(out.write);
  auto p = processSpec({"sh", "-c", "stty size; read line; stty size"});
  p.terminal = true;
  p.terminalSize = TerminalSize{24, 80};
  auto process = container->createProcess("tty1", std::move(p), std::move(stdio));
  process->start();
  std::string seen;
  readUntil(out.read.get(), "24 80", seen);
  EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
  process->resize({40, 120});
  ASSERT_EQ(::write(in.write.get(), "go\n", 3), 3);
  readUntil(out.read.get(), "40 120", seen);
  EXPECT_NE(seen.find("40 120"), std::string::npos) << seen;
  EXPECT_EQ(process->wait(), 0);
  EXPECT_THROW(process->resize({1, 1}), HostError);
  container->kill(SIGKILL);
  init->wait();

  // An init process with a terminal: its output reaches the handed pipe and the log.
  auto s = spec("tty-init", {"stty", "size"});
  s.init.terminal = true;
  s.init.terminalSize = TerminalSize{30, 100};
  Pipe initOut;
  Stdio initStdio;
  initStdio.out = std::move(initOut.write);
  auto [ttyContainer, ttyInit] = run(std::move(s), std::move(initStdio));
  EXPECT_EQ(readAll(initOut.read.get()), "30 100\r\n");
  EXPECT_EQ(ttyInit->wait(), 0);
  EXPECT_EQ(readFile(ttyContainer->outputLogPath()), "30 100\r\n");
}

// Terminals come from the container's own devpts instance, so programs inside can name them.
TEST_F(RuntimeTest, TerminalsAreNamedInsideTheContainer) {
  auto s = spec("tty-name", {"sh", "-c", "busybox tty; busybox ls /dev/pts; read line"});
  s.init.terminal = true;
  Pipe in, out;
  auto [container, init] = run(std::move(s), inputAndOutput(in, out));
  std::string seen;
  readUntil(out.read.get(), "ptmx", seen);
  EXPECT_EQ(seen.rfind("/dev/pts/0\r\n", 0), 0u) << seen;

  struct Case {
    bool terminal;
    std::string expected;
  } cases[] = {{true, "/dev/pts/1\r\n"}, {false, "not a tty\n"}};
  int n = 0;
  for (const auto& c : cases) {
    auto p = processSpec({"busybox", "tty"});
    p.terminal = c.terminal;
    auto [status, text] = exec(*container, "tty" + std::to_string(n++), std::move(p));
    EXPECT_EQ(text, c.expected) << c.terminal;
    EXPECT_EQ(status, c.terminal ? 0 : 1) << c.terminal;
  }
  ASSERT_EQ(::write(in.write.get(), "x\n", 2), 2);
  EXPECT_EQ(init->wait(), 0);
}

// A held-open standard input: the process waits for input that attachments feed; the end of
// an attached input closes it only with stdinOnce.
TEST_F(RuntimeTest, HeldOpenStandardInput) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "stdinOnce" : "held");
    auto s = spec(once ? "stdin-once" : "stdin-held", {"sh", "-c", "while read line; do echo got $line; done; echo eof"});
    s.init.openStdin = true;
    s.init.stdinOnce = once;
    auto [container, init] = run(std::move(s));
    EXPECT_FALSE(init->waitFor(300ms).has_value()) << "the process read end of input";
    for (const char* word : {"one", "two"}) {
      Pipe input;
      container->attachInput(std::move(input.read));
      std::string line = std::string(word) + "\n";
      ASSERT_EQ(::write(input.write.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      input.write.reset();
      if (once) break;
      ASSERT_TRUE(runCommandUntil("grep -q 'got " + std::string(word) + "' " + container->outputLogPath().string(), 5s));
      EXPECT_FALSE(init->waitFor(200ms).has_value()) << "input closed after " << word;
    }
    if (once) {
      EXPECT_EQ(init->waitFor(10s), std::optional<int>(0));
      EXPECT_EQ(readFile(container->outputLogPath()), "got one\neof\n");
      Pipe late;
      EXPECT_THROW(container->attachInput(std::move(late.read)), HostError);
    } else {
      container->stop(SIGKILL, 0ms);
      init->wait();
      EXPECT_EQ(readFile(container->outputLogPath()), "got one\ngot two\n");
    }
  }

  // Input handed to the bootstrap feeds the held pipe too; without openStdin nothing is held.
  auto s = spec("stdin-handed", {"cat"});
  s.init.openStdin = true;
  s.init.stdinOnce = true;
  Pipe in, out;
  auto [handed, handedInit] = run(std::move(s), inputAndOutput(in, out));
  ASSERT_EQ(::write(in.write.get(), "hi\n", 3), 3);
  in.write.reset();
  EXPECT_EQ(readAll(out.read.get()), "hi\n");
  EXPECT_EQ(handedInit->wait(), 0);

  auto [plain, plainInit] = run(spec("stdin-none", {"sleep", "100"}));
  Pipe refused;
  EXPECT_THROW(plain->attachInput(std::move(refused.read)), HostError);
  plain->stop(SIGKILL, 0ms);
  plainInit->wait();
}

TEST_F(RuntimeTest, ProcessesSeeOnlyTheirContainer) {
  auto [container, init] = run(spec("ps", {"sleep", "100"}));
  auto [other, otherInit] = run(spec("ps-other", {"sleep", "101"}));
  auto [status, text] = exec(*container, "ps1", processSpec({"ps"}));
  EXPECT_EQ(status, 0);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line))
    if (!line.empty()) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << text;  // header, sleep 100 as PID 1, ps
  EXPECT_NE(rows[1].find("sleep 100"), std::string::npos) << text;
  EXPECT_EQ(text.find("sleep 101"), std::string::npos) << text;

  auto ids = container->processes();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].containerPid, 1);
  EXPECT_EQ(ids[0].hostPid, init->pid());

  auto stats = container->statistics();
  EXPECT_EQ(stats.processCount, 1u);
  EXPECT_TRUE(stats.memoryUsageBytes.has_value());
  EXPECT_TRUE(stats.cpuUsageMicroseconds.has_value());
  EXPECT_FALSE(stats.networkRxBytes.has_value());  // loopback only
  for (auto* c : {container.get(), other.get()}) c->kill(SIGKILL);
  init->wait();
  otherInit->wait();
  EXPECT_THROW(container->statistics(), HostError);
  EXPECT_THROW(container->createProcess("late", processSpec({"true"}), {}), HostError);
}

TEST_F(RuntimeTest, CopyInStaysInsideTheContainer) {
  auto [container, init] = run(spec("copyin", {"sleep", "100"}));
  fs::path host = work_ / "copy-source.txt";
  std::ofstream(host) << "payload\n";
  container->copyIn(host, "/data/sub/file.txt", 0640, true);
  auto [status, text] =
      exec(*container, "c1", processSpec({"sh", "-c", "cat /data/sub/file.txt; busybox stat -c '%a %u' /data/sub/file.txt"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "payload\n640 0\n");

  // A link in the container that names a host directory resolves inside the container.
  fs::path hostDir = work_ / "host-only";
  fs::create_directories(hostDir);
  EXPECT_EQ(exec(*container, "c2",
                 processSpec({"sh", "-c", "busybox mkdir -p " + hostDir.string() + " && busybox ln -s " + hostDir.string() + " /escape"}))
                .first,
            0);
  container->copyIn(host, "/escape/file.txt", 0644, true);
  EXPECT_FALSE(fs::exists(hostDir / "file.txt"));
  EXPECT_EQ(exec(*container, "c3", processSpec({"cat", hostDir.string() + "/file.txt"})).second, "payload\n");

  EXPECT_THROW(container->copyIn(host, "/missing/dir/file", 0644, false), HostError);
  container->kill(SIGKILL);
  init->wait();
}

// Before its init runs, a booted container takes files where its start mounts their paths:
// into its root image, or into the volume or bind source over that path, with their owners;
// a later container mounting the same volume reads them too.
TEST_F(RuntimeTest, CopyInBeforeTheStartLandsWhereTheStartMountsThePath) {
  fs::path volume = work_ / "copy-volume.ext4", inner = work_ / "copy-inner.ext4";
  ASSERT_TRUE(runtime_test::makeEmptyImage(volume));
  ASSERT_TRUE(runtime_test::makeEmptyImage(inner));
  fs::path shared = work_ / "copy-share";
  fs::create_directories(shared);
  auto s = spec("copy-booted", {"sleep", "100"});
  s.mounts = {{MountKind::image, volume.string(), "/data", {}},
              {MountKind::image, inner.string(), "/data/inner/", {}},  // the innermost mount decides
              {MountKind::bind, shared.string(), "/share", {}},
              {MountKind::tmpfs, "", "/scratch", {}}};
  auto container = runtime_->create(std::move(s));
  auto init = container->bootstrap({});
  fs::path host = work_ / "copy-booted.txt";
  std::ofstream(host) << "payload\n";
  struct Case {
    std::string path;
    std::uint32_t mode, uid, gid;
  };
  const std::vector<Case> cases{
      {"/etc/in-root.txt", 0640, 0, 0},
      {"/data/sub/in-volume.txt", 0600, 1000, 1001},
      {"/data/inner/deeper.txt", 0644, 5, 6},
      {"/share/in-bind.txt", 04755, 7, 8},
  };
  for (const auto& c : cases) container->copyIn(host, c.path, c.mode, true, std::make_pair(c.uid, c.gid));
  EXPECT_THROW(container->copyIn(host, "/scratch/lost.txt", 0644, true), HostError);
  EXPECT_THROW(container->copyIn(host, "/data", 0644, true), HostError);
  EXPECT_EQ(readFile(shared / "in-bind.txt"), "payload\n");

  init->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [status, text] = exec(*container, "check" + std::to_string(&c - cases.data()),
                               processSpec({"sh", "-c", "cat " + c.path + "; busybox stat -c '%a %u %g' " + c.path}));
    EXPECT_EQ(status, 0) << text;
    std::ostringstream expected;
    expected << "payload\n" << std::oct << c.mode << std::dec << " " << c.uid << " " << c.gid << "\n";
    EXPECT_EQ(text, expected.str());
  }
  container->kill(SIGKILL);
  init->wait();

  auto second = spec("copy-booted-reader", {"sh", "-c", "cat /v/sub/in-volume.txt /w/deeper.txt"});
  second.mounts = {{MountKind::image, volume.string(), "/v", {"ro"}}, {MountKind::image, inner.string(), "/w", {"ro"}}};
  EXPECT_EQ(runToEnd(std::move(second)), std::make_pair(0, std::string("payload\npayload\n")));
}

// A root whose entries lead at a host folder beside it (links absolute, relative and chained,
// a ".." in the destination) or stand for host objects (a block device of a loop over a file in
// that folder, a character device, a FIFO): copies, into a running container and into a booted
// one's root image alike, land inside the container or are refused, the link or node they
// meet replaced by the file, and the host folder stays as it was, byte for byte.
TEST_F(RuntimeTest, CopyInNeverReachesTheHostThroughTheContainersTree) {
  const fs::path scratch = work_ / "hostile-host-scratch";
  fs::create_directories(scratch);
  std::ofstream(scratch / "keep.txt") << "host file\n";
  {
    std::ofstream disk(scratch / "disk.img");
    disk << std::string(1 << 20, 'h');
  }
  auto loop = commandOutput("losetup --find --show " + (scratch / "disk.img").string());
  ASSERT_TRUE(loop) << "cannot attach a loop device";
  struct Detach {
    std::string device;
    ~Detach() {
      if (!device.empty()) runtime_test::runCommand("losetup -d " + device);
    }
  } detach{*loop};
  struct stat device{};
  ASSERT_EQ(::stat(loop->c_str(), &device), 0);

  const fs::path tree = work_ / "hostile-tree";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "etc");
  fs::copy_file("/bin/busybox", tree / "bin/busybox", fs::copy_options::overwrite_existing);
  for (const char* applet : {"sh", "cat", "sleep", "true"}) fs::create_symlink("busybox", tree / "bin" / applet);
  std::ofstream(tree / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(tree / "etc/motd") << "the image's own\n";
  std::string climb;
  for (int i = 0; i < 12; ++i) climb += "../";
  fs::create_symlink(scratch, tree / "abs");
  fs::create_symlink(climb + scratch.relative_path().string(), tree / "rel");
  fs::create_symlink("/abs", tree / "chain");
  fs::create_symlink(scratch / "keep.txt", tree / "filelink");
  ASSERT_EQ(::mknod((tree / "blk").c_str(), S_IFBLK | 0600, device.st_rdev), 0);
  ASSERT_EQ(::mknod((tree / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  const fs::path image = work_ / "hostile.ext4";
  ASSERT_TRUE(runtime_test::runCommand("mke2fs -q -F -t ext4 -b 4096 -O ^64bit,^metadata_csum -d " + tree.string() + " " +
                                       image.string() + " 32M"));
  const auto before = folderContent(scratch);

  fs::path host = work_ / "hostile-payload.txt";
  std::ofstream(host) << "payload\n";
  struct Case {
    std::string destination;
    std::string landsAt;  // where the container then reads the copy; empty: refused
  };
  const std::string scratchInside = scratch.string();
  const std::vector<Case> cases{
      {"/abs/x", ""},                          // the container has no such folder
      {"/rel/x", ""},                          // ".." stops at the container's root
      {"/chain/x", ""},                        // a link to that link
      {"/nowhere/../../.." + scratchInside + "/made/x", scratchInside + "/made/x"},  // made in the container
      {"/etc/motd", "/etc/motd"},  // a file of the image is written over
      {"/filelink", "/filelink"},
      {"/blk", "/blk"},
      {"/null", "/null"},
      {"/fifo", "/fifo"},
  };
  auto copyAll = [&](Container& container) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.destination);
      if (c.landsAt.empty()) EXPECT_THROW(container.copyIn(host, c.destination, 0644, true), HostError);
      else EXPECT_NO_THROW(container.copyIn(host, c.destination, 0644, true));
      EXPECT_EQ(folderContent(scratch), before);
    }
  };
  auto checkInside = [&](Container& container, const std::string& id) {
    for (const auto& c : cases) {
      if (c.landsAt.empty()) continue;
      SCOPED_TRACE(c.destination);
      auto [status, text] = exec(container, id + std::to_string(&c - cases.data()),
                                 processSpec({"sh", "-c", "busybox stat -c %F " + c.landsAt + "; cat " + c.landsAt}));
      EXPECT_EQ(status, 0) << text;
      EXPECT_EQ(text, "regular file\npayload\n");
    }
  };

  {
    SCOPED_TRACE("running");
    auto s = spec("hostile-running", {"sleep", "100"});
    s.imageRootfs = image;
    auto [container, init] = run(std::move(s));
    copyAll(*container);
    checkInside(*container, "running-check");
    container->kill(SIGKILL);
    init->wait();
  }
  {
    SCOPED_TRACE("booted");
    auto s = spec("hostile-booted", {"sleep", "100"});
    s.imageRootfs = image;
    auto container = runtime_->create(std::move(s));
    auto init = container->bootstrap({});
    copyAll(*container);
    init->start();
    checkInside(*container, "booted-check");
    container->kill(SIGKILL);
    init->wait();
  }
  // What went to the device is in its file once it is detached.
  ASSERT_TRUE(runtime_test::runCommand("losetup -d " + *loop));
  detach.device.clear();
  EXPECT_EQ(folderContent(scratch), before);
}

// The user of a process is looked up in the container's own /etc/passwd only when it is a
// regular file: one the container made a FIFO holds up no start.
TEST_F(RuntimeTest, UserLookUpReadsOnlyRegularFiles) {
  auto [container, init] = run(spec("passwd-fifo", {"sleep", "100"}));
  ASSERT_EQ(exec(*container, "fifo", processSpec({"sh", "-c", "busybox rm /etc/passwd && busybox mkfifo /etc/passwd"})).first, 0);
  auto p = processSpec({"sh", "-c", "echo $(busybox stat -c %u /proc/self/status)"});
  p.user = "1000";
  auto done = std::async(std::launch::async, [&] { return exec(*container, "as-user", p); });
  if (done.wait_for(10s) != std::future_status::ready) {
    // Lets the look-up go on: a writer opens the FIFO.
    Fd writer(::open(("/proc/" + std::to_string(init->pid()) + "/root/etc/passwd").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ADD_FAILURE() << "the look-up of the user waited on the container's FIFO";
  }
  auto [status, text] = done.get();
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "1000\n");
  container->kill(SIGKILL);
  init->wait();
}

// A stop lets a booted container that never started go: it can boot again.
TEST_F(RuntimeTest, StopReleasesABootThatNeverStarted) {
  auto container = runtime_->create(spec("boot-released", {"true"}));
  auto init = container->bootstrap({});
  EXPECT_THROW(container->bootstrap({}), HostError);
  container->stop(SIGTERM, std::chrono::milliseconds(1000));
  EXPECT_EQ(init->wait(), -1);
  EXPECT_EQ(container->state(), Container::State::stopped);
  auto again = container->bootstrap({});
  again->start();
  EXPECT_EQ(again->wait(), 0);
}

// A root copy that cannot be backed on the host holds nothing yet: it goes, and the container
// has not run.
TEST_F(RuntimeTest, ARootThatCannotBeBackedIsNotLeftBehind) {
  const auto broken = work_ / "broken.ext4";
  std::ofstream{broken};
  fs::resize_file(broken, 4 << 20);  // no file system in it
  auto s = spec("unbacked", {"true"});
  s.imageRootfs = broken;
  auto container = runtime_->create(std::move(s));
  EXPECT_THROW(container->bootstrap({}), HostError);
  EXPECT_FALSE(fs::exists(container->rootfsPath()));
  EXPECT_NE(container->state(), Container::State::booted);
}

// A layered root is an overlay of the container's upper image over its image, mounted with both
// layers attached where the kernel looks for them (older kernels take no detached mount there);
// where the kernel refuses that overlay, the root is a whole copy of its image. Both run the image
// and keep what the container writes; neither leaves a mount on the host. An image that is a
// layer image over another stands in the overlay with all its layers, or is copied flat.
TEST_F(RuntimeTest, ALayeredRootIsAnOverlayOrAWholeCopyWhereTheKernelRefusesIt) {
  const auto stacked = work_ / "stacked" / "snapshot";
  fs::create_directories(stacked.parent_path());
  ext4::makeLayerImage(stacked, image_, 64 << 20, 1024);
  runtime::writeThroughOverlay(stacked, work_ / "stacked" / "mount", [](const fs::path& root) {
    std::ofstream(root / "etc" / "group") << "root:x:0:\nlayer:x:7:\n";
  });
  ext4::fitLayerImage(stacked, 1 << 20);
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> refusal;  // nullopt: the kernel is asked
    bool overlay;
    bool stacked;
  };
  const std::optional<std::string> refused("refused by the test");
  for (const auto& c : {Case{"overlay", std::nullopt, true, false}, Case{"copy", refused, false, false},
                        Case{"stacked-overlay", std::nullopt, true, true}, Case{"stacked-copy", refused, false, true}}) {
    SCOPED_TRACE(c.name);
    detail::RootOverlayRefusalForTesting refusal(c.refusal);
    auto s = spec(std::string("layered-") + c.name, {"sh", "-c", "cat /tmp/w 2>/dev/null; echo kept > /tmp/w; cat /etc/group"});
    s.layeredRoot = true;
    if (c.stacked) s.imageRootfs = stacked;
    auto container = runtime_->create(s);
    auto runOnce = [&] {
      Pipe out;
      auto init = container->bootstrap(mergedOutput(out));
      init->start();
      auto text = readAll(out.read.get());
      EXPECT_EQ(init->wait(), 0) << text;
      return text;
    };
    const auto first = runOnce();
    EXPECT_EQ(first.find("kept"), std::string::npos);
    EXPECT_EQ(first.find("layer:x:7:") != std::string::npos, c.stacked) << first;
    EXPECT_EQ(ext4::lowerOf(container->rootfsPath()).has_value(), c.overlay);
    EXPECT_FALSE(fs::exists(work_ / "containers" / detail::kOverlayCheckFolder));
    std::ifstream mounts("/proc/self/mountinfo");
    std::string mountInfo((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mountInfo.find(s.directory.string()), std::string::npos) << mountInfo;
    // Started again, the root keeps what it wrote, over the image.
    EXPECT_EQ(runOnce().rfind("kept\nroot:x:0:", 0), 0u);
  }
}

// A directory the overlay made opaque in a layer image is marked for overlays of both kinds
// (trusted attributes on the host, user ones in a user namespace); a new one is not opaque. A
// container's root standing on it shows only what the layer left there.
TEST_F(RuntimeTest, AnOpaqueDirectoryOfALayerImageIsMarkedForBothKindsOfOverlay) {
  const auto stacked = work_ / "opaque" / "snapshot";
  fs::create_directories(stacked.parent_path());
  ext4::makeLayerImage(stacked, image_, 64 << 20, 1024);
  runtime::writeThroughOverlay(stacked, work_ / "opaque" / "mount", [](const fs::path& root) {
    fs::remove_all(root / "etc");
    fs::create_directory(root / "etc");
    std::ofstream(root / "etc" / "new") << "new\n";
    fs::create_directory(root / "fresh");
  });
  ext4::fitLayerImage(stacked, 1 << 20);
  for (const auto& [dir, opaque] : {std::pair{"/upper/etc", true}, std::pair{"/upper/fresh", false}}) {
    SCOPED_TRACE(dir);
    auto listed = commandOutput("debugfs -R 'ea_list " + std::string(dir) + "' " + stacked.string() + " 2>/dev/null");
    ASSERT_TRUE(listed);
    for (const char* marker : {"trusted.overlay.opaque", "user.overlay.opaque"})
      EXPECT_EQ(listed->find(marker) != std::string::npos, opaque) << marker << ": " << *listed;
  }
  auto s = spec("opaque-root", {"sh", "-c", "echo /etc/*"});
  s.layeredRoot = true;
  s.imageRootfs = stacked;
  auto container = runtime_->create(s);
  Pipe out;
  auto init = container->bootstrap(mergedOutput(out));
  init->start();
  const auto text = readAll(out.read.get());
  EXPECT_EQ(init->wait(), 0) << text;
  EXPECT_EQ(text, "/etc/new\n");
}

TEST_F(RuntimeTest, VolumeTmpfsAndBindMounts) {
  fs::path volume = work_ / "volume.ext4";
  ASSERT_TRUE(runtime_test::makeEmptyImage(volume));
  fs::path hosts = work_ / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";

  auto s = spec("mounts", {"sh", "-c",
                           "echo kept > /vol/f && cat /etc/hosts && busybox grep -E ' /(vol|scratch) ' /proc/mounts | "
                           "busybox cut -d' ' -f2,3 && echo x > /etc/hosts || echo hosts-read-only; touch /rootfile || "
                           "echo root-read-only"});
  s.mounts = {{MountKind::image, volume.string(), "/vol", {}},
              {MountKind::tmpfs, "", "/scratch", {"size=1m", "mode=1777"}},
              {MountKind::bind, hosts.string(), "/etc/hosts", {"ro"}}};
  s.readOnlyRoot = true;
  auto [status, text] = runToEnd(std::move(s));
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("127.0.0.1 localhost\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/vol ext4"), std::string::npos) << text;
  EXPECT_NE(text.find("/scratch tmpfs"), std::string::npos) << text;
  EXPECT_NE(text.find("hosts-read-only"), std::string::npos) << text;
  EXPECT_NE(text.find("root-read-only"), std::string::npos) << text;
  EXPECT_EQ(readFile(hosts), "127.0.0.1 localhost\n");

  // The volume was released with the first container and keeps its data.
  auto second = spec("mounts-again", {"cat", "/vol/f"});
  second.mounts = {{MountKind::image, volume.string(), "/vol", {"ro"}}};
  EXPECT_EQ(runToEnd(std::move(second)), std::make_pair(0, std::string("kept\n")));
}

// A container with a user namespace of its own: its root is the range's first host ID, its binds
// show the host's owners and keep them for what it makes, its tmpfs is its root's, its device
// nodes work, and a process that joins it is in it too.
TEST_F(RuntimeTest, AUserNamespaceOfItsOwn) {
  const IdMapping range{0x5f000000u, 65536};
  const fs::path share = work_ / "own-users";
  fs::create_directories(share);
  std::ofstream(share / "user") << "u\n";
  std::ofstream(share / "root") << "r\n";
  ASSERT_EQ(::chown((share / "user").c_str(), 1000, 1001), 0);
  ::chmod(share.c_str(), 0700);  // the host's root's alone, as the share is

  auto s = spec("own-users", {"sleep", "100"});
  s.mounts = {{MountKind::bind, share.string(), "/mnt/share", {}},
              {MountKind::tmpfs, "", "/scratch", {"mode=755"}},
              {MountKind::bind, share.string(), "/scratch/inner/share", {"ro"}}};
  s.readOnlyRoot = true;
  s.userNamespace = range;
  auto [container, init] = run(std::move(s));
  auto [status, text] = exec(*container, "join", processSpec({"sh", "-c",
      "cat /proc/self/uid_map /proc/self/gid_map; id -u; stat -c %u:%g /mnt/share/user /mnt/share/root /scratch; "
      "touch /mnt/share/made /scratch/made && chown 1000:1000 /mnt/share/made && echo x > /dev/null && echo made; "
      "ls /scratch/inner/share"}));
  struct stat users{}, initUsers{};
  Fd usersFd = container->userNamespace();
  ASSERT_TRUE(usersFd);
  ASSERT_EQ(::fstat(usersFd.get(), &users), 0);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(init->pid()) + "/ns/user").c_str(), &initUsers), 0);
  EXPECT_EQ(users.st_ino, initUsers.st_ino);
  container->kill(SIGKILL);
  init->wait();
  EXPECT_EQ(status, 0) << text;
  const std::string map = "0 " + std::to_string(range.hostId) + " 65536\n";
  std::string squeezed;  // the maps' columns one space apart
  for (char c : text)
    if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ' && squeezed.back() != '\n')) squeezed += c;
  EXPECT_EQ(squeezed, map + map + "0\n1000:1001\n0:0\n0:0\nmade\nmade\nroot\nuser\n") << text;
  struct stat made{};
  ASSERT_EQ(::stat((share / "made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 1000u);
  EXPECT_EQ(made.st_gid, 1000u);
}

// The host's mounts of a container with a user namespace of its own are locked: its root, with
// CAP_SYS_ADMIN in the namespace, can neither make a read-only bind writable, clear nosuid or
// nodev on it, nor unmount it to see what it covers; mounts of its own it makes as it likes.
TEST_F(RuntimeTest, AUserNamespacesRootCannotUndoTheHostsMounts) {
  const fs::path share = work_ / "locked-share";
  fs::create_directories(share);
  auto s = spec("locked", {"sleep", "100"});
  s.mounts = {{MountKind::bind, share.string(), "/mnt/ro", {"ro", "nosuid", "nodev"}},
              {MountKind::tmpfs, "", "/scratch", {"mode=755"}}};
  s.readOnlyRoot = true;
  s.userNamespace = {0x5f000000u, 65536};
  s.capAdd = {"SYS_ADMIN"};
  auto [container, init] = run(std::move(s));
  // An attempt is refused, or its mount keeps the flag it tried to clear.
  auto attempt = [&](const std::string& name, const std::string& command, const std::string& kept = "-") {
    return "echo " + name + "=$(" + command + " 2>/dev/null && { grep -q ' /mnt/ro .*" + kept +
           "' /proc/self/mountinfo && echo kept || echo done; } || echo refused);";
  };
  auto [status, text] = exec(*container, "try", processSpec({"sh", "-c",
      attempt("rw", "mount -o remount,bind,rw /mnt/ro") + attempt("suid", "mount -o remount,bind,ro,nodev /mnt/ro", "nosuid") +
      attempt("dev", "mount -o remount,bind,ro,nosuid /mnt/ro", "nodev") + attempt("umount", "umount -l /mnt/ro") +
      attempt("root", "mount -o remount,bind,rw /") + "mount -t tmpfs none /scratch && echo own=done"}));
  container->kill(SIGKILL);
  init->wait();
  EXPECT_EQ(status, 0) << text;
  for (const char* line : {"rw=refused\n", "umount=refused\n", "root=refused\n", "own=done\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in " << text;
  for (const char* flag : {"suid", "dev"})
    EXPECT_TRUE(text.find(flag + std::string("=refused\n")) != std::string::npos ||
                text.find(flag + std::string("=kept\n")) != std::string::npos) << text;}

// On a host whose mounts are shared (systemd's default), a mount the container makes below one
// of its binds (here its next bind) stays in the container.
TEST_F(RuntimeTest, MountsBelowABindStayInTheContainerOnASharedHost) {
  const fs::path shared = work_ / "shared", other = work_ / "other";
  fs::create_directories(shared / "outer/inner");
  fs::create_directories(other);
  std::ofstream(other / "f") << "other\n";
  ASSERT_EQ(::mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{shared};
  ASSERT_EQ(::mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);

  auto s = spec("shared-host", {"cat", "/outer/inner/f"});
  s.mounts = {{MountKind::bind, (shared / "outer").string(), "/outer", {}},
              {MountKind::bind, other.string(), "/outer/inner", {"ro"}}};
  EXPECT_EQ(runToEnd(std::move(s)), std::make_pair(0, std::string("other\n")));
  EXPECT_FALSE(fs::exists(shared / "outer/inner/f"));
  EXPECT_EQ(readFile("/proc/self/mountinfo").find((shared / "outer/inner").string()), std::string::npos);
}

// Written at memory speed, a container's root and its volume grow as they fill, taking the
// host's blocks from their balloons, and are backed whole on the host but for those.
TEST_F(RuntimeTest, RootAndVolumeGrowAsTheyAreWritten) {
  runtime_.reset();
  Runtime::Options options{kCgroup};
  options.spaceCheckInterval = 250ms;
  runtime_ = std::make_unique<Runtime>(options);
  fs::path rootImage = work_ / "growable-root.ext4";
  ASSERT_TRUE(runtime_test::makeBusyboxImage(work_, rootImage, "4G") && runtime_test::makeGrowable(rootImage));
  fs::path volume = work_ / "growing-volume.ext4";
  {
    hostservice::ext4::Formatter formatter(volume, hostservice::ext4::fittedImageOptions(0, volume));
    formatter.close();
  }
  constexpr int rootMiB = 768, volumeMiB = 384;
  auto s = runtime_test::busyboxSpec(work_, rootImage, "growing", {"sh", "-c",
                            "dd if=/dev/urandom of=/big bs=1M count=" + std::to_string(rootMiB) +
                                " 2>&1 && dd if=/dev/urandom of=/vol/big bs=1M count=" + std::to_string(volumeMiB) +
                                " 2>&1 && sync && echo written"});
  s.mounts = {{MountKind::image, volume.string(), "/vol", {}}};
  Pipe out;
  auto [container, init] = run(std::move(s), mergedOutput(out));
  // A GiB of random data takes longer than the usual read limit on a slow machine.
  std::string text = readAll(out.read.get(), 300s);
  EXPECT_EQ(init->wait(), 0) << text;
  EXPECT_NE(text.find("written"), std::string::npos) << text;
  auto root = work_ / "containers" / "growing" / "rootfs.ext4";
  for (auto [image, written] : {std::pair{root, rootMiB}, std::pair{volume, volumeMiB}}) {
    EXPECT_GT(hostservice::ext4::heldOnHost(image), static_cast<std::uint64_t>(written) << 20) << image;
    EXPECT_FALSE(hostservice::ext4::hasHoles(image)) << image;
  }
}

TEST_F(RuntimeTest, MountErrorsNameTheMount) {
  fs::path file = work_ / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    Mount mount;
    const char* text;
  } cases[] = {
      {"file-on-dir", {MountKind::bind, file.string(), "/bin", {}}, "failed to mount /bin"},
      {"no-source", {MountKind::bind, (work_ / "absent").string(), "/data", {}}, "absent"},
      {"no-image", {MountKind::image, (work_ / "absent.ext4").string(), "/data", {}}, "absent.ext4"},
      {"bad-tmpfs", {MountKind::tmpfs, "", "/data", {"size=lots"}}, "size=lots"},
  };
  for (const auto& c : cases) {
    auto s = spec(std::string("mount-") + c.name, {"true"});
    s.mounts = {c.mount};
    auto container = runtime_->create(std::move(s));
    auto init = container->bootstrap({});
    try {
      init->start();
      ADD_FAILURE() << c.name << ": start succeeded";
    } catch (const HostError& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << c.name << ": " << error.what();
    }
    EXPECT_EQ(init->wait(), -1) << c.name;
    EXPECT_NE(container->state(), Container::State::running);
  }
}

// A volume used by two running containers is one file system, not two
// instances writing over each other; it is released when both have stopped.
TEST_F(RuntimeTest, SharedVolume) {
  fs::path volume = work_ / "shared.ext4";
  ASSERT_TRUE(runtime_test::makeEmptyImage(volume));
  auto writerSpec = spec("shared-writer", {"sh", "-c", "echo from-writer > /vol/note; echo ready; sleep 100"});
  writerSpec.mounts = {{MountKind::image, volume.string(), "/vol", {}}};
  Pipe writerOut;
  Stdio writerStdio;
  writerStdio.out = std::move(writerOut.write);
  auto [writer, writerInit] = run(std::move(writerSpec), std::move(writerStdio));
  std::string seen;
  readUntil(writerOut.read.get(), "ready", seen);

  auto readerSpec = spec("shared-reader", {"sh", "-c", "cat /vol/note; echo x > /vol/ro || echo read-only"});
  readerSpec.mounts = {{MountKind::image, volume.string(), "/vol", {"ro"}}};
  auto [status, text] = runToEnd(std::move(readerSpec));
  EXPECT_NE(text.find("from-writer\n"), std::string::npos) << text;
  EXPECT_NE(text.find("read-only"), std::string::npos) << text;
  EXPECT_EQ(status, 0);
  writer->kill(SIGKILL);
  writerInit->wait();

  // Both gone: the image is free for the host again.
  EXPECT_TRUE(runCommandUntil("! losetup -j " + volume.string() + " | grep -q loop", 3s));
  EXPECT_TRUE(runtime_test::runCommand("e2fsck -fn " + volume.string() + " >/dev/null 2>&1"));
}

TEST_F(RuntimeTest, DialReachesAPortInTheContainer) {
  auto [container, init] = run(spec("dial", {"sh", "-c", "echo hello | busybox nc -l -p 8080"}));
  Fd connection;
  for (int attempt = 0; attempt < 250 && !connection; ++attempt) {
    try {
      connection = container->dial(8080);
    } catch (const HostError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(connection);
  EXPECT_EQ(readAll(connection.get(), 5s), "hello\n");
  connection.reset();
  container->stop(SIGKILL, 0ms);
  init->wait();
}

TEST_F(RuntimeTest, LifecycleStates) {
  auto container = runtime_->create(spec("states", {"sleep", "100"}));
  EXPECT_EQ(container->state(), Container::State::created);
  auto init = container->bootstrap({});
  EXPECT_EQ(container->state(), Container::State::booted);
  try {
    container->bootstrap({});
    FAIL() << "second bootstrap succeeded";
  } catch (const HostError& error) {
    EXPECT_NE(std::string(error.what()).find("booted"), std::string::npos);
  }
  init->start();
  EXPECT_THROW(init->start(), HostError);
  EXPECT_THROW(container->bootstrap({}), HostError);
  container->destroy();
  EXPECT_FALSE(fs::exists(container->spec().directory));
  EXPECT_TRUE(init->exitStatus().has_value());

  ContainerSpec bad = spec("bad", {"true"});
  bad.sysctls["kernel.hostname"] = "x";
  EXPECT_THROW(runtime_->create(bad), HostError);
  bad = spec("bad", {"true"});
  bad.capAdd = {"NOT_A_CAP"};
  EXPECT_THROW(runtime_->create(bad), HostError);
  bad = spec("../bad", {"true"});
  EXPECT_THROW(runtime_->create(bad), HostError);
}

TEST_F(RuntimeTest, DescriptorsAreClosedExactlyOnce) {
  auto before = runtime_test::openFdCount();
  for (int i = 0; i < 15; ++i) {
    Pipe in, out, err;
    Stdio stdio;
    stdio.in = std::move(in.read);
    stdio.out = std::move(out.write);
    stdio.err = std::move(err.write);
    auto [container, init] = run(spec("fd" + std::to_string(i), {"sh", "-c", "cat; echo done >&2"}), std::move(stdio));
    in.write.reset();
    EXPECT_EQ(readAll(err.read.get()), "done\n");
    EXPECT_EQ(init->wait(), 0);
    // Processes in a running container and a failed start hand their descriptors back too.
    auto [holder, holderInit] = run(spec("fdh" + std::to_string(i), {"sleep", "100"}));
    Pipe execOut;
    Stdio execStdio;
    execStdio.out = std::move(execOut.write);
    auto ok = holder->createProcess("e", processSpec({"echo", "x"}), std::move(execStdio));
    ok->start();
    EXPECT_EQ(readAll(execOut.read.get()), "x\n");
    Pipe failedOut;
    Stdio failedStdio;
    failedStdio.out = std::move(failedOut.write);
    auto failed = holder->createProcess("f", processSpec({"nope"}), std::move(failedStdio));
    EXPECT_THROW(failed->start(), HostError);
    EXPECT_EQ(readAll(failedOut.read.get(), 2s), "");  // end of file: our copy is closed
    holder->destroy();
    container->destroy();
  }
  EXPECT_EQ(runtime_test::openFdCount(), before);
}

}  // namespace
}  // namespace hostservice::runtime
