// Container cgroups against fake trees (v1 hierarchies, a unified hierarchy): what the host
// offers, the limits written, the figures read, the warnings for limits it lacks, and the device
// program run on device accesses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BusyboxImage.hpp"
#include "Cgroups.hpp"
#include "hostservice/Error.hpp"

namespace fs = std::filesystem;
using namespace hostservice::runtime::detail;
using hostservice::runtime::Resources;
using hostservice::runtime::Statistics;

namespace {

// Makes missing parent folders and replaces any earlier content. These are plain files, so what a
// test reads back is the last text written, where a real cgroup file would show the kernel's
// state.
void put(const fs::path& file, const std::string& text = "") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A missing file reads as an empty string, just like an empty one, so absence has to be tested
// with fs::exists.
std::string get(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// 64 MiB of memory and as much swap, half a processor, 10 processes, processors 0 and 1.
Resources everyLimit() {
  Resources r;
  r.memoryBytes = 64 << 20;
  // This figure covers memory and swap together: 128 MiB less the 64 MiB of memory leaves 64 MiB
  // of swap.
  r.memorySwapBytes = 128 << 20;
  r.cpus = 0.5;
  r.pidsLimit = 10;
  r.cpusetCpus = "0-1";
  return r;
}

class CgroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = runtime_test::makeTempDir("kbcg"); }
  void TearDown() override { fs::remove_all(root_); }

  // A unified root whose service parent `parent` has `controllers` on for its children.
  void unifiedTree(const std::string& controllers, bool swap) {
    // Only the root offers hugetlb, so a probe that took the root's whole list would report a
    // controller that the service's children do not get.
    put(root_ / "cgroup.controllers", controllers + " hugetlb");
    put(root_ / "cgroup.subtree_control", controllers);
    put(root_ / "svc" / "cgroup.controllers", controllers);
    put(root_ / "svc" / "cgroup.subtree_control", controllers);
    if (swap) put(root_ / "svc" / "memory.swap.max", "max\n");
  }

  fs::path root_;
};

TEST_F(CgroupsTest, ProbesWhatTheHostOffers) {
  unifiedTree("cpu io memory pids", true);
  auto unified = CgroupHost::probe(root_, "svc");
  EXPECT_TRUE(unified.unified);
  EXPECT_EQ(unified.controllers, (std::set<std::string>{"cpu", "io", "memory", "pids"}));
  EXPECT_TRUE(unified.swap);

  // Turns the same root into a v1 host: without cgroup.controllers it is no longer unified, and
  // the hierarchies are folders of their own.
  fs::remove_all(root_ / "svc");
  fs::remove(root_ / "cgroup.controllers");
  put(root_ / "memory" / "cgroup.procs");
  put(root_ / "cpu,cpuacct" / "cgroup.procs");
  // Hosts commonly mount cpu and cpuacct as one hierarchy with links for the single names. The
  // result must name cpu, not the joint folder.
  fs::create_directory_symlink("cpu,cpuacct", root_ / "cpu");
  auto v1 = CgroupHost::probe(root_, "svc");
  EXPECT_FALSE(v1.unified);
  EXPECT_EQ(v1.controllers, (std::set<std::string>{"cpu", "memory"}));
  // The memory folder was given no memsw file, so swap cannot be limited.
  EXPECT_FALSE(v1.swap);
}

TEST_F(CgroupsTest, WarnsOfEachAskedLimitWhoseControllerIsMissing) {
  const std::string memory = "Your kernel does not support memory limit capabilities or the cgroup is not mounted. "
                             "Limitation discarded.";
  const std::string swap = "Your kernel does not support swap limit capabilities or the cgroup is not mounted. "
                           "Memory limited without swap.";
  const std::string cpus = "Your kernel does not support CPU CFS quota or the cgroup is not mounted. NanoCPUs discarded.";
  const std::string pids = "Your kernel does not support PIDs limit capabilities or the cgroup is not mounted. "
                           "PIDs limit discarded.";
  const std::string cpuset = "Your kernel does not support cpuset or the cgroup is not mounted. Cpuset discarded.";
  Resources all = everyLimit();
  Resources unlimitedSwap = all;
  // Unlimited swap asks for nothing to be enforced, so a host without swap limits has nothing to
  // discard.
  unlimitedSwap.memorySwapBytes = -1;
  Resources none;
  // With no memory controller only the memory warning is given; the swap warning is for a host
  // that can limit memory but not swap. The vectors are compared whole, so the order memory, CPU,
  // PIDs, cpuset counts too.
  struct Case {
    const char* name;
    std::set<std::string> controllers;
    bool swap;
    Resources resources;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no controllers", {}, false, all, {memory, cpus, pids, cpuset}},
      {"memory without swap", {"memory", "cpu", "pids", "cpuset"}, false, all, {swap}},
      {"unlimited swap needs none", {"memory", "cpu", "pids", "cpuset"}, false, unlimitedSwap, {}},
      {"every controller", {"memory", "cpu", "pids", "cpuset"}, true, all, {}},
      {"nothing asked", {}, false, none, {}},
  };
  for (const auto& c : cases) {
    CgroupHost host;
    host.unified = true;
    host.controllers = c.controllers;
    host.swap = c.swap;
    EXPECT_EQ(discardedLimits(host, c.resources), c.warnings) << c.name;
  }
}

TEST_F(CgroupsTest, WritesTheLimitsToTheUnifiedFiles) {
  unifiedTree("cpu cpuset memory pids", true);
  auto host = CgroupHost::probe(root_, "svc");
  const fs::path dir = root_ / "svc" / "c1";
  // The kernel provides these files in a real cgroup. They must exist here beforehand, since
  // writeLimits takes a missing one for a failure, as the pids.max case below shows.
  for (const char* file : {"memory.max", "memory.swap.max", "cpu.max", "pids.max", "cpuset.cpus", "cpuset.mems"})
    put(dir / file);
  Resources r = everyLimit();
  // A unified host has one folder for all controllers, under the empty key; a v1 host has one
  // entry for each controller.
  writeLimits(host, {{"", dir}}, r);
  EXPECT_EQ(get(dir / "memory.max"), "67108864");
  EXPECT_EQ(get(dir / "memory.swap.max"), "67108864");  // the swap alone
  // Half a processor is 50000 of every 100000 microseconds.
  EXPECT_EQ(get(dir / "cpu.max"), "50000 100000");
  EXPECT_EQ(get(dir / "pids.max"), "10");
  EXPECT_EQ(get(dir / "cpuset.cpus"), "0-1");
  EXPECT_EQ(get(dir / "cpuset.mems"), "");

  r.memorySwapBytes = -1;
  writeLimits(host, {{"", dir}}, r);
  EXPECT_EQ(get(dir / "memory.swap.max"), "max");

  // A limit the host has a controller for but cannot set fails the start.
  fs::remove(dir / "pids.max");
  // Starting without a limit that the host claims to support would leave the container unbounded
  // unnoticed, hence the exception.
  EXPECT_THROW(writeLimits(host, {{"", dir}}, r), hostservice::HostError);

  // One it has none for is left out.
  host.controllers.erase("pids");
  EXPECT_NO_THROW(writeLimits(host, {{"", dir}}, r));
  // Opening a plain file for writing would create it, so its absence proves that no write was
  // tried.
  EXPECT_FALSE(fs::exists(dir / "pids.max"));
}

TEST_F(CgroupsTest, WritesTheLimitsToTheV1Files) {
  // Filled in by hand, without a probe. No cpuset is listed, and the limits below ask for none.
  CgroupHost host;
  host.root = root_;
  host.controllers = {"memory", "cpu", "pids"};
  host.swap = true;
  std::map<std::string, fs::path> dirs;
  for (const auto& controller : host.controllers) dirs[controller] = root_ / controller / "svc" / "c1";
  for (const char* file : {"memory/svc/c1/memory.limit_in_bytes", "memory/svc/c1/memory.memsw.limit_in_bytes",
                           "cpu/svc/c1/cpu.cfs_period_us", "cpu/svc/c1/cpu.cfs_quota_us", "pids/svc/c1/pids.max"})
    put(root_ / file);
  Resources r;
  r.memoryBytes = 64 << 20;
  r.memorySwapBytes = 128 << 20;
  r.cpus = 1.5;
  r.pidsLimit = 10;
  // Plain files show the values but not the order of the writes. A real v1 kernel does care: it
  // refuses a memory limit above the current memsw limit.
  writeLimits(host, dirs, r);
  EXPECT_EQ(get(dirs["memory"] / "memory.limit_in_bytes"), "67108864");
  // The v1 file counts both together, so the figure goes in as given, where the unified file needs
  // the memory subtracted first.
  EXPECT_EQ(get(dirs["memory"] / "memory.memsw.limit_in_bytes"), "134217728");  // memory plus swap
  EXPECT_EQ(get(dirs["cpu"] / "cpu.cfs_period_us"), "100000");
  // 1.5 processors times the period of 100000 is 150000; a quota above the period means more than
  // one processor.
  EXPECT_EQ(get(dirs["cpu"] / "cpu.cfs_quota_us"), "150000");
  EXPECT_EQ(get(dirs["pids"] / "pids.max"), "10");
}

TEST_F(CgroupsTest, ReadsTheFiguresOfTheUnifiedFiles) {
  const fs::path dir = root_ / "c1";
  put(dir / "memory.current", "10000\n");
  put(dir / "memory.stat", "anon 4000\nfile 6000\ninactive_file 3000\nactive_file 3000\n");
  put(dir / "memory.max", "max\n");
  put(dir / "cpu.stat", "usage_usec 1234\nuser_usec 1000\nsystem_usec 234\n");
  put(dir / "pids.current", "3\n");
  put(dir / "io.stat", "8:0 rbytes=100 wbytes=200 rios=1 wios=2 dbytes=0 dios=0\n"
                       "8:16 rbytes=5 wbytes=7 rios=1 wios=1 dbytes=0 dios=0\n");
  Statistics stats;
  readStatistics(true, {{"", dir}}, stats);
  // 10000 in use less the 3000 of inactive_file; active_file stays counted.
  EXPECT_EQ(stats.memoryUsageBytes, 7000u);  // without the inactive page cache
  // The word "max" means no limit and is reported as no value, not as a number.
  EXPECT_EQ(stats.memoryLimitBytes, std::nullopt);
  EXPECT_EQ(stats.cpuUsageMicroseconds, 1234u);
  EXPECT_EQ(stats.processCount, 3u);
  // Summed over both devices: 100 + 5 read, and 200 + 7 written two lines below.
  EXPECT_EQ(stats.blockReadBytes, 105u);
  EXPECT_EQ(stats.blockWriteBytes, 207u);

  put(dir / "memory.max", "67108864\n");
  fs::remove(dir / "pids.current");
  Statistics limited;
  readStatistics(true, {{"", dir}}, limited);
  EXPECT_EQ(limited.memoryLimitBytes, 64u << 20);
  // A figure whose file is missing is left without a value, where a missing limit file would
  // throw.
  EXPECT_EQ(limited.processCount, std::nullopt);
}

TEST_F(CgroupsTest, V1MemoryIsTheUsageLessTheInactivePageCache) {
  const fs::path dir = root_ / "memory" / "c1";
  // The first row gives 314974208 - 314171392 = 802816 bytes. Only total_inactive_file, which also
  // covers child cgroups, is subtracted; without it the full usage stands. When it exceeds the
  // usage the result is 0, as an unsigned subtraction would wrap to a huge number.
  struct Case {
    const char* name;
    const char* stat;  // memory.stat; nullptr: none
    std::uint64_t usage;
  } cases[] = {
      // A container that wrote 300 MiB and sleeps: the page cache is its inactive file pages.
      {"page cache left out", "cache 314572800\nrss 401408\ntotal_inactive_file 314171392\ntotal_active_file 0\n",
       314572800 + 401408 - 314171392},
      {"the cgroup's own inactive_file is not the total", "inactive_file 100\ntotal_inactive_file 0\n",
       314572800 + 401408},
      {"no memory.stat", nullptr, 314572800 + 401408},
      {"more inactive than used", "total_inactive_file 999999999999\n", 0},
  };
  for (const auto& c : cases) {
    // Clears the folder so that the case without memory.stat does not read the file of the case
    // before it.
    fs::remove_all(dir);
    put(dir / "memory.usage_in_bytes", std::to_string(314572800 + 401408) + "\n");
    // This is 2^63 less one page of 4096 bytes, which a v1 kernel shows when no limit is set.
    put(dir / "memory.limit_in_bytes", "9223372036854771712\n");
    if (c.stat) put(dir / "memory.stat", c.stat);
    Statistics stats;
    readStatistics(false, {{"memory", dir}}, stats);
    EXPECT_EQ(stats.memoryUsageBytes, c.usage) << c.name;
    EXPECT_EQ(stats.memoryLimitBytes, std::nullopt) << c.name;  // no limit
  }
}

// The kernel's count of processes it killed for the memory limit: a run is OOM-killed when it
// went up after the cgroups were made (a cgroup an earlier run left keeps its count).
TEST_F(CgroupsTest, ReadsTheOomKillsOfARun) {
  const std::string v1 = "oom_kill_disable 0\nunder_oom 0\noom_kill ";
  // The key oom comes before oom_kill, and oom_group_kill follows it in the file, so a reader that
  // matched only part of a key would pick up the wrong count.
  const std::string v2 = "low 0\nhigh 0\nmax 3\noom 1\noom_kill ";
  put(root_ / "v1" / "memory.oom_control", v1 + "2\n");
  put(root_ / "v2" / "memory.events", v2 + "1\noom_group_kill 0\n");
  EXPECT_EQ(oomKills(false, {{"memory", root_ / "v1"}}), 2u);
  EXPECT_EQ(oomKills(true, {{"", root_ / "v2"}}), 1u);
  // The folder does hold a memory.oom_control, but it is listed under pids, so it must not be
  // read.
  EXPECT_EQ(oomKills(false, {{"pids", root_ / "v1"}}), std::nullopt);  // no memory cgroup
  EXPECT_EQ(oomKills(true, {{"", root_ / "none"}}), std::nullopt);

  put(root_ / "memory" / "cgroup.procs");
  // Must be in place before create, which takes the count found then as the starting point. For
  // "left" that is 4, so it is killed only once the file says 5; "fresh" has no file yet, and a
  // count of 1 is enough.
  put(root_ / "memory" / "svc" / "left" / "memory.oom_control", v1 + "4\n");
  auto host = CgroupHost::probe(root_, "svc");
  Cgroups fresh, left;
  fresh.create(host, "svc", "c1", Resources{});
  left.create(host, "svc", "left", Resources{});
  EXPECT_FALSE(fresh.oomKilled());
  EXPECT_FALSE(left.oomKilled());
  put(root_ / "memory" / "svc" / "c1" / "memory.oom_control", v1 + "1\n");
  put(root_ / "memory" / "svc" / "left" / "memory.oom_control", v1 + "5\n");
  EXPECT_TRUE(fresh.oomKilled());
  EXPECT_TRUE(left.oomKilled());
}

// A service parent made again (another runtime of the same name removed it) has none of its
// controllers on; the next container's cgroup goes under it only once they are.
TEST_F(CgroupsTest, AUnifiedParentGetsItsControllersBackBeforeAContainerGoesUnderIt) {
  unifiedTree("cpu memory pids", false);
  auto host = CgroupHost::probe(root_, "svc");
  ASSERT_EQ(host.controllers, (std::set<std::string>{"cpu", "memory", "pids"}));
  // Done after the probe, so that host still knows which controllers the parent should have.
  put(root_ / "svc" / "cgroup.subtree_control", "");  // as the kernel makes a new cgroup
  makeUnifiedCgroup(host, root_ / "svc" / "c1");
  EXPECT_TRUE(fs::is_directory(root_ / "svc" / "c1"));
  // The kernel takes this file as changes, a plus sign turning a controller on. The plain file
  // keeps just the request that was written.
  EXPECT_EQ(get(root_ / "svc" / "cgroup.subtree_control"), "+cpu +memory +pids");

  // Only what is missing, and nothing when all are on.
  put(root_ / "svc" / "cgroup.subtree_control", "cpu pids\n");
  makeUnifiedCgroup(host, root_ / "svc" / "c2");
  // With cpu and pids already on, only memory is asked for.
  EXPECT_EQ(get(root_ / "svc" / "cgroup.subtree_control"), "+memory");
  put(root_ / "svc" / "cgroup.subtree_control", "cpu memory pids\n");
  makeUnifiedCgroup(host, root_ / "svc" / "c3");
  // The text is unchanged down to its newline, so nothing was written at all.
  EXPECT_EQ(get(root_ / "svc" / "cgroup.subtree_control"), "cpu memory pids\n");

  // A parent that is gone is made again.
  fs::remove_all(root_ / "svc");
  makeUnifiedCgroup(host, root_ / "svc" / "c4");
  EXPECT_TRUE(fs::is_directory(root_ / "svc" / "c4"));
}

// A v1 container sees its own folders at the names of the host's hierarchies, and the host's
// links to them.
TEST_F(CgroupsTest, ViewsItsOwnV1FoldersAtTheHostsNames) {
  put(root_ / "memory" / "cgroup.procs");
  put(root_ / "cpu,cpuacct" / "cgroup.procs");
  put(root_ / "freezer" / "cgroup.procs");
  fs::create_directory_symlink("cpu,cpuacct", root_ / "cpu");
  fs::create_directory_symlink("cpu,cpuacct", root_ / "cpuacct");
  auto host = CgroupHost::probe(root_, "svc");
  Cgroups cgroups;
  cgroups.create(host, "svc", "c1", Resources{});
  auto view = cgroups.view(host);
  std::vector<std::string> seen;
  // Writes a folder as name:path and a link as name:->target; an entry with an empty directory is
  // a link.
  for (const auto& folder : view)
    seen.push_back(folder.name + ":" + (folder.directory.empty() ? "->" + folder.linkTarget
                                                                 : folder.directory.lexically_relative(root_).string()));
  // Folders come first and links after them, so each link's target is already there when the view
  // is built in this order.
  EXPECT_EQ(seen, (std::vector<std::string>{"cpu,cpuacct:cpu,cpuacct/svc/c1", "freezer:freezer/svc/c1",
                                            "memory:memory/svc/c1", "cpu:->cpu,cpuacct", "cpuacct:->cpu,cpuacct"}));
  // A cgroup that still has children cannot be removed, so the container's folders go before the
  // service parent.
  cgroups.remove();
  EXPECT_FALSE(fs::exists(root_ / "memory" / "svc" / "c1"));
  Cgroups::removeParent(host, "svc");
  EXPECT_FALSE(fs::exists(root_ / "cpu,cpuacct" / "svc"));
}

// Runs `program` on one device access as the kernel would: the few instructions it is made of.
int runDeviceProgram(const std::vector<bpf_insn>& program, char type, unsigned major, unsigned minor,
                     const std::string& access) {
  std::uint32_t accessBits = 0;
  for (char c : access) accessBits |= c == 'r' ? BPF_DEVCG_ACC_READ : c == 'w' ? BPF_DEVCG_ACC_WRITE : BPF_DEVCG_ACC_MKNOD;
  // The kernel packs both into one word, the access in the upper 16 bits and the device type in
  // the lower. Reading and writing a character device gives (2 | 4) << 16 | 2, or 0x60002.
  bpf_cgroup_dev_ctx ctx{(accessBits << 16) | (type == 'b' ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR), major, minor};
  std::uint64_t reg[11] = {};
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const bpf_insn& i = program[pc];
    switch (i.code) {
      case BPF_LDX | BPF_MEM | BPF_W:
        // The kernel passes the context in register 1. Here the register holds no pointer and
        // loads read ctx directly, so a load through another register would be misread and has to
        // fail.
        EXPECT_EQ(i.src_reg, 1);
        reg[i.dst_reg] = *reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(&ctx) + i.off);
        break;
      case BPF_ALU64 | BPF_MOV | BPF_X: reg[i.dst_reg] = reg[i.src_reg]; break;
      // A 64-bit operation sign-extends its 32-bit immediate, so -1 sets all 64 bits; the jump
      // below compares in the same way.
      case BPF_ALU64 | BPF_MOV | BPF_K: reg[i.dst_reg] = static_cast<std::uint64_t>(std::int64_t{i.imm}); break;
      case BPF_ALU64 | BPF_AND | BPF_K: reg[i.dst_reg] &= static_cast<std::uint64_t>(std::int64_t{i.imm}); break;
      case BPF_ALU64 | BPF_RSH | BPF_K: reg[i.dst_reg] >>= i.imm; break;
      case BPF_JMP | BPF_JNE | BPF_K:
        // The offset counts from the next instruction, and the loop's own increment supplies that
        // step: a jump at 4 with offset 2 lands on 7.
        if (reg[i.dst_reg] != static_cast<std::uint64_t>(std::int64_t{i.imm})) pc += i.off;
        break;
      // Register 0 holds the verdict: 1 allows the access and 0 refuses it.
      case BPF_JMP | BPF_EXIT: return static_cast<int>(reg[0]);
      default: ADD_FAILURE() << "unexpected instruction " << int{i.code}; return -1;
    }
  }
  ADD_FAILURE() << "the program runs off its end";
  return -1;
}

TEST_F(CgroupsTest, TheDeviceProgramAllowsTheListAndNothingElse) {
  auto program = deviceProgram(containerDevices());
  // Making a node is allowed even where using it is not: block 7:0 passes for m and fails for r,
  // and character 4:1 passes for m and fails for w. The last row has the numbers of the allowed
  // character device 1:3 but is a block device, so the type must be compared too.
  struct Case {
    char type;
    unsigned major, minor;
    const char* access;
    int allowed;
  } cases[] = {
      {'c', 1, 3, "rw", 1},    {'c', 1, 9, "r", 1},   {'c', 5, 2, "rw", 1},  {'c', 136, 7, "rw", 1},
      {'c', 10, 200, "rw", 1}, {'b', 7, 0, "m", 1},   {'c', 4, 1, "m", 1},   {'b', 7, 0, "r", 0},
      {'b', 8, 0, "rw", 0},    {'c', 10, 229, "rw", 0}, {'c', 1, 1, "r", 0}, {'c', 4, 1, "w", 0},
      {'b', 1, 3, "r", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runDeviceProgram(program, c.type, c.major, c.minor, c.access), c.allowed)
        << c.type << " " << c.major << ":" << c.minor << " " << c.access;
}

}  // namespace
