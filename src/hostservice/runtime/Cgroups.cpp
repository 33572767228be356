/*
 * Makes the cgroup folders a container runs in, writes its limits and device rules there and reads
 * its usage back, on a unified (v2) host or one with separate v1 hierarchies. CgroupHost::probe
 * finds out which kind the host is and which controllers can be used, and the other functions work
 * from that answer. Cgroups::create records each folder in dirs_, by controller name on v1 and
 * under the empty string on v2; openProcs, view, fill, oomKilled and remove read that map, so
 * create comes first. The reclaim functions use no member: they find folders by path, kill what
 * runs there and remove them.
 */
#include "Cgroups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Host.hpp"
#include "hostservice/Error.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

namespace {

// v1 hierarchies a container gets a folder in, where the host has them: those Docker Engine
// mounts in its containers (a program reading its limits looks for cpu, cpuacct, cpuset and
// memory; systemd is the named hierarchy of that name).
constexpr const char* kV1Controllers[] = {"blkio",  "cpu",     "cpuacct",  "cpuset",     "devices",
                                          "freezer", "hugetlb", "memory",  "misc",     "net_cls",
                                          "net_prio", "perf_event", "pids", "rdma", "systemd"};
// v2 controllers the service hands to its containers.
constexpr const char* kV2Controllers[] = {"cpu", "cpuset", "io", "memory", "pids"};
constexpr std::uint64_t kCpuPeriod = 100000;

// A number of -1 matches any major or minor. The first two rules let a container make any device
// node, but opening one to read or write still needs a rule further down.
constexpr DeviceRule kContainerDevices[] = {
    {'c', -1, -1, "m"},     {'b', -1, -1, "m"},     {'c', 1, 3, "rwm"},   {'c', 1, 5, "rwm"},
    {'c', 1, 7, "rwm"},     {'c', 1, 8, "rwm"},     {'c', 1, 9, "rwm"},   {'c', 5, 0, "rwm"},
    {'c', 5, 1, "rwm"},     {'c', 5, 2, "rwm"},     {'c', 136, -1, "rwm"}, {'c', 10, 200, "rwm"},
};

// Nothing when the file cannot be opened, an empty string when it opens but is empty.
std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A missing file gives the empty set, so callers see it as offering or enabling nothing.
std::set<std::string> words(const fs::path& file) {
  std::set<std::string> out;
  std::istringstream in(readText(file).value_or(""));
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// A file that holds a word in place of a number gives the same result as a missing one.
std::optional<std::uint64_t> readCounter(const fs::path& file) {
  std::ifstream in(file);
  std::uint64_t value;
  if (in >> value) return value;
  return std::nullopt;
}

// The value of `key` in a file of "key value" lines (memory.stat, cpu.stat).
std::optional<std::uint64_t> readKeyed(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string name;
  std::uint64_t value;
  // The whole name is compared: asking for "oom_kill" passes over an "oom_kill_disable" line
  // before it.
  while (in >> name >> value)
    if (name == key) return value;
  return std::nullopt;
}

// Returns the error number, 0 for success, so that a caller can choose between logging a refusal
// and failing on it. The value goes out in a single write, because a control file takes each write
// as a complete request.
int writeRaw(const fs::path& file, const std::string& value) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return errno;
  // A short write need not set errno; EIO then keeps the result from reading as success.
  if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) return errno ? errno : EIO;
  return 0;
}

// For settings the container must not run without: a refused write ends the creation with the file
// and value in the message.
void writeValue(const fs::path& file, const std::string& value) {
  if (int error = writeRaw(file, value))
    failErrno(ErrorCode::internalError, "cannot set " + file.string() + " to " + value, error);
}

void makeDirectory(const fs::path& dir) {
  std::error_code ec;
  // A service parent that another runtime of the same name removes as it ends, when it is
  // empty, is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::create_directories(dir, ec);
    // Success leaves `ec` clear and ends the loop too. Only a parent that vanished midway is worth
    // another try.
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  if (ec) fail(ErrorCode::internalError, "cannot create cgroup " + dir.string() + ": " + ec.message());
}

std::string cpuQuota(double cpus) {
  // Half a processor gives 50000. A share of 0.001 would give 100, which is raised to 1000 because
  // the kernel refuses a quota under one millisecond.
  auto quota = static_cast<long long>(cpus * static_cast<double>(kCpuPeriod));
  return std::to_string(std::max(quota, 1000LL));
}

bool cpusetAsked(const Resources& r) { return !r.cpusetCpus.empty() || !r.cpusetMems.empty(); }

// A v1 cpuset cgroup takes no process until it has processors and memory nodes: a new one
// gets those of its parent where none were asked for.
void inheritCpuset(const fs::path& dir, const std::string& cpus, const std::string& mems) {
  // The two files are handled apart: asking for processors alone still takes the memory nodes from
  // the parent.
  for (auto [file, asked] : {std::pair{"cpuset.cpus", &cpus}, std::pair{"cpuset.mems", &mems}}) {
    std::string value = *asked;
    if (value.empty()) {
      // The parent must have its own values by now, which is why create fills a new parent before
      // the container's folder. The newline the kernel ends the text with is cut off below.
      value = readText(dir.parent_path() / file).value_or("");
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    }
    if (!value.empty()) writeValue(dir / file, value);
  }
}

// The loaded device program, shared by every container's cgroup.
int loadedDeviceProgram() {
  // The lock keeps two containers starting together from both loading the program. The descriptor
  // is static, so it stays open for later containers.
  static std::mutex mutex;
  static Fd program;
  std::lock_guard lock(mutex);
  // A failed load leaves `program` empty, so the next container tries again.
  if (program) return program.get();
  auto insns = deviceProgram(containerDevices());
  static const char license[] = "Apache";
  union bpf_attr attr {};
  attr.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  attr.insns = reinterpret_cast<std::uintptr_t>(insns.data());
  attr.insn_cnt = static_cast<std::uint32_t>(insns.size());
  attr.license = reinterpret_cast<std::uintptr_t>(license);
  program.reset(static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr)));
  if (!program) failErrno(ErrorCode::internalError, "cannot load the device program", errno);
  return program.get();
}

void attachDeviceProgram(const fs::path& dir) {
  // Needed only for the attach call: the kernel keeps the program attached to the cgroup after
  // this descriptor closes.
  Fd cgroup(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup) failErrno(ErrorCode::internalError, "cannot open cgroup " + dir.string(), errno);
  const std::string refused = "cannot restrict the devices of cgroup " + dir.string();
  union bpf_attr attr {};
  // Caught only to name the cgroup in the message, since the loader does not know which one it is
  // working for.
  try {
    attr.attach_bpf_fd = static_cast<std::uint32_t>(loadedDeviceProgram());
  } catch (const HostError& e) {
    fail(ErrorCode::internalError, refused + ": " + e.what());
  }
  attr.target_fd = static_cast<std::uint32_t>(cgroup.get());
  attr.attach_type = BPF_CGROUP_DEVICE;
  // Beside any program of an enclosing cgroup (a service manager's): a device must pass both.
  attr.attach_flags = BPF_F_ALLOW_MULTI;
  if (::syscall(SYS_bpf, BPF_PROG_ATTACH, &attr, sizeof attr) != 0) failErrno(ErrorCode::internalError, refused, errno);
}

void allowOnlyContainerDevicesV1(const fs::path& dir) {
  // Denying everything has to come first: written after the allow lines, it would wipe them out.
  writeValue(dir / "devices.deny", "a");
  for (const auto& rule : containerDevices()) {
    auto number = [](int n) { return n < 0 ? std::string("*") : std::to_string(n); };
    // A negative number becomes a star: major 136 with any minor is written as "c 136:* rwm".
    writeValue(dir / "devices.allow",
               std::string(1, rule.type) + " " + number(rule.major) + ":" + number(rule.minor) + " " + rule.access);
  }
}

// Gives the number of distinct processes killed. A set is needed because one process shows up in
// several v1 hierarchies, and again in later rounds until it is reaped.
std::size_t killAndRemove(const std::vector<fs::path>& dirs) {
  std::set<pid_t> killed;
  // A killed process leaves its cgroup only once reaped by its parent; keep going until
  // every cgroup is empty, within a bound.
  for (int round = 0; round < 200; ++round) {
    // Set for each process listed, even one that kill could not signal, so the wait goes on while
    // any folder still has members.
    bool any = false;
    for (const auto& dir : dirs) {
      std::ifstream procs(dir / "cgroup.procs");
      pid_t pid;
      while (procs >> pid) {
        any = true;
        if (::kill(pid, SIGKILL) == 0) killed.insert(pid);
      }
    }
    if (!any) break;
    // With 200 rounds this waits about two seconds at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A cgroup that still has processes refuses rmdir and stays; the result is not checked.
  for (const auto& dir : dirs) ::rmdir(dir.c_str());
  return killed.size();
}

// The folders `parent` has (one per v1 hierarchy, or the v2 one).
std::vector<fs::path> parentDirs(const CgroupHost& host, const std::string& parent) {
  // Paths are only put together here, such as root/memory/parent on v1; whether they exist is for
  // the caller to find out.
  std::vector<fs::path> dirs;
  if (host.unified) {
    dirs.push_back(host.root / parent);
  } else {
    for (const auto& controller : host.controllers) dirs.push_back(host.root / controller / parent);
  }
  return dirs;
}

}  // namespace

std::span<const DeviceRule> containerDevices() { return kContainerDevices; }

// Builds the filter the kernel runs on each device access in the cgroup: the request is unpacked
// into registers, then one block per rule is tried in order. Returning 1 allows the access, 0
// refuses it.
std::vector<bpf_insn> deviceProgram(std::span<const DeviceRule> rules) {
  auto insn = [](std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
  };
  // Register 1 points to the request when the program starts. All loads come before the rule
  // blocks, because those reuse register 1 for scratch.
  auto load = [&](std::uint8_t dst, std::int16_t offset) { return insn(BPF_LDX | BPF_MEM | BPF_W, dst, 1, offset, 0); };
  auto alu = [&](std::uint8_t op, std::uint8_t dst, std::int32_t imm) { return insn(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); };
  auto ret = [&](std::vector<bpf_insn>& out, int value) {
    out.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, value));
    out.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  };
  // r2 = device type, r3 = access asked for, r4 = major, r5 = minor (bpf_cgroup_dev_ctx).
  std::vector<bpf_insn> program = {
      load(2, offsetof(bpf_cgroup_dev_ctx, access_type)),
      insn(BPF_ALU64 | BPF_MOV | BPF_X, 3, 2, 0, 0),
      alu(BPF_AND, 2, 0xffff),
      alu(BPF_RSH, 3, 16),
      load(4, offsetof(bpf_cgroup_dev_ctx, major)),
      load(5, offsetof(bpf_cgroup_dev_ctx, minor)),
  };
  // Each rule: a block whose failed checks jump past its end; one that passes allows.
  for (const auto& rule : rules) {
    // The letters become a bit mask; a letter other than r, w or m adds nothing.
    std::int32_t access = 0;
    for (const char* c = rule.access; *c; ++c)
      access |= *c == 'r' ? BPF_DEVCG_ACC_READ : *c == 'w' ? BPF_DEVCG_ACC_WRITE : *c == 'm' ? BPF_DEVCG_ACC_MKNOD : 0;
    std::vector<bpf_insn> block;
    std::vector<std::size_t> exits;  // jumps to the next block
    // Adds a jump taken when the register differs from `value`. Its distance is not known until
    // the block is complete, so its position is kept in `exits`.
    auto unless = [&](std::uint8_t reg, std::int32_t value) {
      exits.push_back(block.size());
      block.push_back(insn(BPF_JMP | BPF_JNE | BPF_K, reg, 0, 0, value));
    };
    unless(2, rule.type == 'b' ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR);
    constexpr std::int32_t all = BPF_DEVCG_ACC_READ | BPF_DEVCG_ACC_WRITE | BPF_DEVCG_ACC_MKNOD;
    // A rule with all three rights cannot fail on access, so the check is left out. Otherwise the
    // rights the rule lacks must not be asked for: "m" is 1, leaving a mask of 6, so a request for
    // read and mknod (3) gives 3 & 6 = 2 and goes on to the next rule.
    if ((access & all) != all) {
      block.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 3, 0, 0));
      block.push_back(alu(BPF_AND, 1, all & ~access));
      unless(1, 0);
    }
    // A wildcard adds no instruction, so whatever number the device has gets through.
    if (rule.major >= 0) unless(4, rule.major);
    if (rule.minor >= 0) unless(5, rule.minor);
    ret(block, 1);
    // A jump counts from the instruction after it. For a rule with type, major and minor checks
    // the block has 5 instructions, and the jumps at 0, 1 and 2 get 4, 3 and 2, all landing just
    // past its end.
    for (auto at : exits) block[at].off = static_cast<std::int16_t>(block.size() - at - 1);
    program.insert(program.end(), block.begin(), block.end());
  }
  // Reached when no rule matched: the device is refused.
  ret(program, 0);
  return program;
}

CgroupHost CgroupHost::probe(const fs::path& root, const std::string& parent) {
  CgroupHost host;
  host.root = root;
  std::error_code ec;
  // Only the v2 file system has this file at its root.
  if (!fs::exists(root / "cgroup.controllers", ec)) {
    for (const char* controller : kV1Controllers)
      if (fs::exists(root / controller / "cgroup.procs", ec)) host.controllers.insert(controller);
    // The file is missing where the kernel does not account for swap, and the swap limit is then
    // not written.
    host.swap = fs::exists(root / "memory" / "memory.memsw.limit_in_bytes", ec);
    return host;
  }
  host.unified = true;
  // Each level hands the controllers on to the next, where the level above has them.
  auto enable = [](const fs::path& dir) {
    auto offered = words(dir / "cgroup.controllers");
    auto enabled = words(dir / "cgroup.subtree_control");
    for (const char* controller : kV2Controllers)
      if (offered.count(controller) && !enabled.count(controller))
        if (int error = writeRaw(dir / "cgroup.subtree_control", std::string("+") + controller))
          spdlog::info("cgroup controller {} stays off below {}: {}", controller, dir.string(), std::strerror(error));
  };
  // The root goes first: the folder below is offered only the controllers its parent has enabled.
  enable(root);
  fs::create_directory(root / parent, ec);
  if (ec) {
    spdlog::warn("cannot create cgroup {}: {}", (root / parent).string(), ec.message());
    // Without the parent folder no controller is reported, so limits are dropped with warnings.
    return host;
  }
  enable(root / parent);
  // Read back from the kernel, since a request above may have been refused: a controller counts
  // only once it is really on.
  for (const auto& controller : words(root / parent / "cgroup.subtree_control"))
    for (const char* wanted : kV2Controllers)
      if (controller == wanted) host.controllers.insert(controller);
  // Looked for in the parent folder because the root cgroup has no such file.
  host.swap = host.has("memory") && fs::exists(root / parent / "memory.swap.max", ec);
  return host;
}

// Tells the user which limits will not hold on this host. writeLimits leaves out the same ones
// without a word, so the conditions in both must stay in step.
std::vector<std::string> discardedLimits(const CgroupHost& host, const Resources& r) {
  std::vector<std::string> warnings;
  // At most one memory warning is given: without the controller the swap limit is moot. A swap
  // value of -1 asks for no limit, so nothing is lost there.
  if (r.memoryBytes && !host.has("memory")) {
    warnings.push_back(
        "Your kernel does not support memory limit capabilities or the cgroup is not mounted. Limitation discarded.");
  } else if (r.memoryBytes && r.memorySwapBytes && *r.memorySwapBytes != -1 && !host.swap) {
    warnings.push_back(
        "Your kernel does not support swap limit capabilities or the cgroup is not mounted. Memory limited without "
        "swap.");
  }
  if (r.cpus && *r.cpus > 0 && !host.has("cpu"))
    warnings.push_back("Your kernel does not support CPU CFS quota or the cgroup is not mounted. NanoCPUs discarded.");
  if (r.pidsLimit && *r.pidsLimit > 0 && !host.has("pids"))
    warnings.push_back(
        "Your kernel does not support PIDs limit capabilities or the cgroup is not mounted. PIDs limit discarded.");
  if (cpusetAsked(r) && !host.has("cpuset"))
    warnings.push_back("Your kernel does not support cpuset or the cgroup is not mounted. Cpuset discarded.");
  return warnings;
}

// Makes the container's folder and, if it went away since the probe, the parent with its
// controllers enabled. Without that, the new folder would have no memory.max or similar files to
// write.
void makeUnifiedCgroup(const CgroupHost& host, const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // An existing folder is no error here, so the usual case goes straight on.
    fs::create_directory(parent, ec);
    if (!ec) {
      // One write: a re-made parent takes all of them or none.
      const auto enabled = words(parent / "cgroup.subtree_control");
      // Becomes a list such as "+memory +pids", or stays empty when the parent already has
      // everything on.
      std::string missing;
      for (const auto& controller : host.controllers)
        if (!enabled.count(controller)) missing += (missing.empty() ? "+" : " +") + controller;
      if (!missing.empty())
        if (int error = writeRaw(parent / "cgroup.subtree_control", missing))
          spdlog::warn("cannot enable {} below {}: {}", missing, parent.string(), std::strerror(error));
      // Sets `ec` again: if the parent vanished after the step above, the loop starts over and
      // makes it anew.
      fs::create_directory(dir, ec);
    }
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  if (ec) fail(ErrorCode::internalError, "cannot create cgroup " + dir.string() + ": " + ec.message());
}

void writeLimits(const CgroupHost& host, const std::map<std::string, fs::path>& dirs, const Resources& r) {
  // Gives null when the controller is unusable or has no folder, which skips its limits below. On
  // v2 every controller shares the one folder under the empty key.
  auto dir = [&](const char* controller) -> const fs::path* {
    if (!host.has(controller)) return nullptr;
    auto it = dirs.find(host.unified ? std::string() : controller);
    return it == dirs.end() ? nullptr : &it->second;
  };
  if (const auto* memory = dir("memory"); memory && r.memoryBytes) {
    const auto bytes = *r.memoryBytes;
    if (host.unified) {
      writeValue(*memory / "memory.max", std::to_string(bytes));
      // memory.swap.max holds the swap alone.
      if (r.memorySwapBytes && host.swap) {
        // The limit asked for covers memory and swap together. With 512 MiB of memory and a total
        // of 1 GiB, swap gets 512 MiB; a total no larger than the memory gives 0, where a plain
        // subtraction would wrap around.
        const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(*r.memorySwapBytes, 0));
        writeValue(*memory / "memory.swap.max",
                   *r.memorySwapBytes < 0 ? "max" : std::to_string(total > bytes ? total - bytes : 0));
      }
    } else {
      // Memory goes before memory plus swap: the kernel refuses a combined limit below the memory
      // limit, which is still unlimited in a new cgroup.
      writeValue(*memory / "memory.limit_in_bytes", std::to_string(bytes));
      if (r.memorySwapBytes && host.swap)
        writeValue(*memory / "memory.memsw.limit_in_bytes", std::to_string(*r.memorySwapBytes));
    }
  }
  if (const auto* cpu = dir("cpu"); cpu && r.cpus && *r.cpus > 0) {
    if (host.unified) {
      writeValue(*cpu / "cpu.max", cpuQuota(*r.cpus) + " " + std::to_string(kCpuPeriod));
    } else {
      writeValue(*cpu / "cpu.cfs_period_us", std::to_string(kCpuPeriod));
      writeValue(*cpu / "cpu.cfs_quota_us", cpuQuota(*r.cpus));
    }
  }
  if (const auto* pids = dir("pids"); pids && r.pidsLimit && *r.pidsLimit > 0)
    writeValue(*pids / "pids.max", std::to_string(*r.pidsLimit));
  // On v2 an empty cpuset falls back to what the parent has, so only values asked for are written.
  if (const auto* cpuset = dir("cpuset"); cpuset && host.unified) {
    if (!r.cpusetCpus.empty()) writeValue(*cpuset / "cpuset.cpus", r.cpusetCpus);
    if (!r.cpusetMems.empty()) writeValue(*cpuset / "cpuset.mems", r.cpusetMems);
  } else if (cpuset) {
    inheritCpuset(*cpuset, r.cpusetCpus, r.cpusetMems);
  }
}

// Nothing when there is no memory folder or its file has no such count; callers take that as 0.
std::optional<std::uint64_t> oomKills(bool unified, const std::map<std::string, fs::path>& dirs) {
  auto it = dirs.find(unified ? "" : "memory");
  if (it == dirs.end()) return std::nullopt;
  return readKeyed(it->second / (unified ? "memory.events" : "memory.oom_control"), "oom_kill");
}

void readStatistics(bool unified, const std::map<std::string, fs::path>& dirs, Statistics& stats) {
  if (unified) {
    auto it = dirs.find("");
    if (it == dirs.end()) return;
    const fs::path& dir = it->second;
    // As `docker stats` shows it: without the page cache that is first to go.
    if (auto current = readCounter(dir / "memory.current")) {
      // The two files are read one after the other, so the cache figure can exceed the usage; the
      // result then stops at 0.
      auto inactive = readKeyed(dir / "memory.stat", "inactive_file").value_or(0);
      stats.memoryUsageBytes = *current > inactive ? *current - inactive : 0;
    }
    stats.memoryLimitBytes = readCounter(dir / "memory.max");  // absent for "max"
    stats.cpuUsageMicroseconds = readKeyed(dir / "cpu.stat", "usage_usec");
    stats.processCount = readCounter(dir / "pids.current");
    if (auto text = readText(dir / "io.stat")) {
      // Totals over all devices. A line reads like "8:0 rbytes=4096 wbytes=0", and the device
      // number is skipped for having no equals sign.
      std::uint64_t read = 0, written = 0;
      std::istringstream in(*text);
      for (std::string field; in >> field;) {
        auto eq = field.find('=');
        if (eq == std::string::npos) continue;
        std::uint64_t value = std::strtoull(field.c_str() + eq + 1, nullptr, 10);
        if (field.compare(0, eq, "rbytes") == 0) read += value;
        if (field.compare(0, eq, "wbytes") == 0) written += value;
      }
      stats.blockReadBytes = read;
      stats.blockWriteBytes = written;
    }
    return;
  }
  if (auto it = dirs.find("memory"); it != dirs.end()) {
    // As on v2, and as the Docker CLI takes it from a v1 host: without the inactive page cache.
    if (auto usage = readCounter(it->second / "memory.usage_in_bytes")) {
      auto inactive = readKeyed(it->second / "memory.stat", "total_inactive_file").value_or(0);
      stats.memoryUsageBytes = *usage > inactive ? *usage - inactive : 0;
    }
    auto limit = readCounter(it->second / "memory.limit_in_bytes");
    // v1 shows "no limit" as a huge number, so anything from 2^62 up is left out.
    if (limit && *limit < (1ull << 62)) stats.memoryLimitBytes = limit;
  }
  // v1 counts in nanoseconds: 2500000 becomes 2500 microseconds.
  if (auto it = dirs.find("cpuacct"); it != dirs.end())
    if (auto ns = readCounter(it->second / "cpuacct.usage")) stats.cpuUsageMicroseconds = *ns / 1000;
  if (auto it = dirs.find("pids"); it != dirs.end()) stats.processCount = readCounter(it->second / "pids.current");
  if (auto it = dirs.find("blkio"); it != dirs.end()) {
    std::ifstream in(it->second / "blkio.throttle.io_service_bytes");
    if (in) {
      std::uint64_t read = 0, written = 0;
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, op;
        std::uint64_t value = 0;
        // Lines look like "8:0 Read 4096". The closing total has only two fields and is skipped
        // here; the per-device totals match neither name below.
        if (!(fields >> device >> op >> value)) continue;
        if (op == "Read") read += value;
        if (op == "Write") written += value;
      }
      stats.blockReadBytes = read;
      stats.blockWriteBytes = written;
    }
  }
}

void Cgroups::create(const CgroupHost& host, const std::string& parent, const std::string& id,
                     const Resources& resources) {
  unified_ = host.unified;
  if (host.unified) {
    fs::path dir = host.root / parent / id;
    makeUnifiedCgroup(host, dir);
    // Recorded before the device program is attached, so remove can still find the folder if that
    // fails.
    dirs_[""] = dir;
    // Before the first process joins.
    attachDeviceProgram(dir);
  } else {
    for (const auto& controller : host.controllers) {
      fs::path dir = host.root / controller / parent / id;
      // A new cpuset parent starts out empty, and the container's folder copies from it in
      // writeLimits. It is therefore filled from the level above first.
      if (controller == "cpuset" && !fs::exists(dir.parent_path())) {
        makeDirectory(dir.parent_path());
        inheritCpuset(dir.parent_path(), "", "");
      }
      makeDirectory(dir);
      dirs_[controller] = dir;
    }
    if (auto it = dirs_.find("devices"); it != dirs_.end())
      allowOnlyContainerDevicesV1(it->second);
    else
      spdlog::warn("container {}: the host has no devices cgroup: its devices are not restricted", id);
  }
  writeLimits(host, dirs_, resources);
  // An existing folder is accepted above and may carry older kills, so only growth from this count
  // is held against the container.
  oomKillsBefore_ = oomKills(unified_, dirs_).value_or(0);
}

// The caller owns the descriptors. A process joins by being written to each: one per hierarchy on
// v1, a single one on v2.
std::vector<Fd> Cgroups::openProcs() const {
  std::vector<Fd> fds;
  for (const auto& [controller, dir] : dirs_) {
    Fd fd(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (fd) fds.push_back(std::move(fd));
  }
  return fds;
}

// Lists the v1 folders to show in the container: real hierarchies with their path on the host,
// then links with just their target. Empty on v2.
std::vector<CgroupFolder> Cgroups::view(const CgroupHost& host) const {
  std::vector<CgroupFolder> folders;
  if (unified_) return folders;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(host.root, ec)) entries.push_back(entry);
  // Directory order is arbitrary; sorting makes the result the same each time.
  std::sort(entries.begin(), entries.end());
  std::set<std::string> mounted;
  // The hierarchy `name` (a controller, or several joined by commas) holds, if it is one of ours.
  auto ours = [&](const std::string& name) -> const fs::path* {
    // A joint hierarchy such as "cpu,cpuacct" is ours as soon as one of its parts is in dirs_.
    std::istringstream parts(name);
    for (std::string part; std::getline(parts, part, ',');)
      if (auto it = dirs_.find(part); it != dirs_.end()) return &it->second;
    return nullptr;
  };
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    const fs::path* dir = ours(name);
    if (!dir) continue;
    // The container's folder below this name (its own dir may be reached through a link).
    fs::path controllerRoot = dir->parent_path().parent_path();
    // With root/cpu/parent/id in dirs_ and an entry "cpu,cpuacct", this gives
    // root/cpu,cpuacct/parent/id. Going up two levels finds the controller's root only while
    // `parent` is a single folder name.
    folders.push_back({name, entry.path() / dir->lexically_relative(controllerRoot), ""});
    mounted.insert(name);
  }
  // A second pass, because a link is kept only if its target was listed and that set is complete
  // only now. The target is compared as text, so it has to be the bare folder name.
  for (const auto& entry : entries) {
    if (!entry.is_symlink(ec)) continue;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && mounted.count(target)) folders.push_back({entry.path().filename().string(), {}, target});
  }
  return folders;
}

void Cgroups::fill(Statistics& stats) const { readStatistics(unified_, dirs_, stats); }

// A count that cannot be read is taken as 0 and so reports no kill.
bool Cgroups::oomKilled() const { return oomKills(unified_, dirs_).value_or(0) > oomKillsBefore_; }

// May be called again: folders that are removed or already gone leave dirs_, and the next call
// tries the rest.
void Cgroups::remove() {
  // A cgroup whose last processes are still being reaped stays for the next removal.
  std::erase_if(dirs_, [](const auto& entry) { return ::rmdir(entry.second.c_str()) == 0 || errno == ENOENT; });
}

// Clears what is left of one container, found by its id alone. Hierarchies without a folder for it
// are passed over.
std::size_t Cgroups::reclaim(const CgroupHost& host, const std::string& parent, const std::string& id) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& dir : parentDirs(host, parent))
    if (fs::exists(dir / id / "cgroup.procs", ec)) dirs.push_back(dir / id);
  return killAndRemove(dirs);
}

// Takes every folder directly below the parent, whichever container it belonged to. A parent that
// does not exist yields no entries.
std::size_t Cgroups::reclaimAll(const CgroupHost& host, const std::string& parent) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& dir : parentDirs(host, parent))
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) dirs.push_back(entry.path());
  return killAndRemove(dirs);
}

// rmdir refuses a cgroup that still has others below it, so a parent in use stays.
void Cgroups::removeParent(const CgroupHost& host, const std::string& parent) {
  for (const auto& dir : parentDirs(host, parent)) ::rmdir(dir.c_str());
}

}  // namespace hostservice::runtime::detail
