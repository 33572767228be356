// Network records, subnets and addresses (no root needed), and the Linux side in a private
// network namespace (root only): two containers on one network reach each other and the
// gateway; delete leaves no bridge or veth behind.

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace hostservice;
using namespace hostservice::network;

using hosttest::codeOf;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hsnetXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a shell command.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Polls `done` for up to five seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

AttachmentConfiguration on(const std::string& network, const std::string& hostname = "") {
  AttachmentConfiguration a;
  a.network = network;
  a.options.hostname = hostname;
  return a;
}

}  // namespace

TEST(Ipv4Subnet, ParsesStrictCidr) {
  auto s = Ipv4Subnet::parse("10.1.2.0/24");
  EXPECT_EQ(s.toString(), "10.1.2.0/24");
  EXPECT_EQ(formatIpv4(s.firstHost()), "10.1.2.1");
  EXPECT_EQ(formatIpv4(s.lastHost()), "10.1.2.254");
  for (const char* bad : {"10.1.2.0", "10.1.2.0/", "10.1.2.0/33", "10.1.2.0/4", "10.1.2.1/24", "256.1.2.0/24",
                          "10.1.2/24", "10.01.2.0/24", " 10.1.2.0/24", "10.1.2.0/24x", "a.b.c.d/24"})
    EXPECT_THROW(Ipv4Subnet::parse(bad), HostError) << bad;
  EXPECT_TRUE(Ipv4Subnet::parse("10.0.0.0/8").overlaps(Ipv4Subnet::parse("10.5.0.0/16")));
  EXPECT_FALSE(Ipv4Subnet::parse("10.0.0.0/24").overlaps(Ipv4Subnet::parse("10.0.1.0/24")));
}

TEST(NetworkStore, DefaultNetworkAndRecordsPersist) {
  TempDir dir;
  {
    NetworkStore store({dir.path(), nullptr});
    auto all = store.list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id(), "default");
    EXPECT_EQ(all[0].status.ipv4Subnet, "192.168.64.0/24");
    EXPECT_EQ(all[0].status.ipv4Gateway, "192.168.64.1");
    EXPECT_EQ(all[0].configuration.mode, NetworkMode::nat);

    NetworkConfiguration c{"backend", NetworkMode::hostOnly};
    c.labels["a"] = "b";
    auto made = store.create(c);
    EXPECT_EQ(made.status.ipv4Subnet, "192.168.65.0/24");  // next free after the default
    EXPECT_TRUE(made.configuration.creationDate.has_value());
    auto a = store.attach("c1", {on("backend", "web")});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ipv4Address, "192.168.65.2/24");
    EXPECT_EQ(a[0].ipv4Gateway, "192.168.65.1");
  }
  NetworkStore again({dir.path(), nullptr});
  auto backend = again.get("backend");
  EXPECT_EQ(backend.configuration.mode, NetworkMode::hostOnly);
  EXPECT_EQ(backend.configuration.labels.at("a"), "b");
  auto a = again.attachments("c1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].hostname, "web");
  // The next container gets the next address; a released one is handed out again.
  EXPECT_EQ(again.attach("c2", {on("backend")})[0].ipv4Address, "192.168.65.3/24");
  again.detach("c1");
  EXPECT_EQ(again.attach("c3", {on("backend")})[0].ipv4Address, "192.168.65.2/24");
}

TEST(NetworkStore, RefusesWhatItMust) {
  TempDir dir;
  NetworkStore store({dir.path(), nullptr});
  store.create(NetworkConfiguration{"one", NetworkMode::nat, std::string("10.9.0.0/16")});
  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode code;
  } cases[] = {
      {"name clash", [&] { store.create(NetworkConfiguration{"one"}); }, ErrorCode::exists},
      {"overlap", [&] { store.create(NetworkConfiguration{"two", NetworkMode::nat, std::string("10.9.4.0/24")}); },
       ErrorCode::invalidState},
      {"bad subnet", [&] { store.create(NetworkConfiguration{"two", NetworkMode::nat, std::string("10.9.4.1/24")}); },
       ErrorCode::invalidArgument},
      {"path in name", [&] { store.create(NetworkConfiguration{"../x"}); }, ErrorCode::invalidArgument},
      {"empty name", [&] { store.create(NetworkConfiguration{""}); }, ErrorCode::invalidArgument},
      {"delete default", [&] { store.remove("default"); }, ErrorCode::invalidArgument},
      {"delete missing", [&] { store.remove("nope"); }, ErrorCode::notFound},
      {"attach missing", [&] { store.attach("c", {on("nope")}); }, ErrorCode::notFound},
  };
  for (auto& c : cases) EXPECT_EQ(codeOf(c.call), c.code) << c.what;
  // The texts the server matches on.
  try {
    store.create(NetworkConfiguration{"one"});
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos);
  }
  try {
    store.remove("nope");
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos);
  }
  store.attach("c", {on("one")});
  EXPECT_EQ(codeOf([&] { store.remove("one"); }), ErrorCode::invalidState);
  store.detach("c");
  store.remove("one");
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "networks" / "one.json"));
}

// A Linux side whose interface set-up (or, with `holdRemovals`, removal) waits until it is let go.
class HeldDatapath final : public Datapath {
 public:
  explicit HeldDatapath(bool holdRemovals = false) : holdRemovals(holdRemovals) {}
  void ensureBridge(const std::string&, const std::string&, const std::string&) override {}
  void removeBridge(const std::string&) override {}
  void createNamespace(const std::string&) override {}
  void removeNamespace(const std::string&) override {}
  void addInterface(const std::string&, const InterfaceSpec&) override {
    if (!holdRemovals) hold();
  }
  void removeInterface(const std::string&) override {
    if (holdRemovals) hold();
  }
  fs::path namespacePath(const std::string& name) const override { return "/run/netns/" + name; }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  const bool holdRemovals;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;

 private:
  void hold() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
};

// A removed container's host side goes in the background: the table lets it go at once, its
// address goes to no other container until its veths are gone, and its own next attachment
// waits for that.
TEST(NetworkStore, ABackgroundDetachKeepsTheAddressFromOthersUntilTheHostSideIsGone) {
  TempDir dir;
  auto held = std::make_shared<HeldDatapath>(true);
  NetworkStore store({dir.path(), held});
  const auto first = store.attach("alpha", {on("default")}).at(0).ipv4Address;
  store.detachInBackground("alpha");  // returns while the removal of its veth is held
  EXPECT_TRUE(store.attachments("alpha").empty());
  EXPECT_NE(store.attach("beta", {on("default")}).at(0).ipv4Address, first);
  auto again = std::async(std::launch::async, [&] { return store.attach("alpha", {on("default")}); });
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "attached again while its host side was still there";
  held->release();
  EXPECT_EQ(again.get().at(0).ipv4Address, first);
}

// A network whose last free address belongs to a container still leaving hands it on once that
// container's host side is gone, rather than refusing the next container.
TEST(NetworkStore, AFullNetworkWaitsForTheAddressOfAContainerLeavingInTheBackground) {
  TempDir dir;
  auto held = std::make_shared<HeldDatapath>(true);
  NetworkStore store({dir.path(), held});
  store.create(NetworkConfiguration{"tiny", NetworkMode::nat, std::string("10.79.0.0/30")});  // one address
  const auto only = store.attach("alpha", {on("tiny")}).at(0).ipv4Address;
  store.detachInBackground("alpha");
  auto next = std::async(std::launch::async, [&] { return store.attach("beta", {on("tiny")}); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the address was handed on while its veth was still there";
  held->release();
  EXPECT_EQ(next.get().at(0).ipv4Address, only);
  EXPECT_EQ(codeOf([&] { store.attach("gamma", {on("tiny")}); }), ErrorCode::invalidState) << "the network is full";
}

TEST(NetworkStore, LooksAtAttachmentsDoNotWaitForAnotherContainersLinuxSide) {
  TempDir dir;
  auto held = std::make_shared<HeldDatapath>();
  NetworkStore store({dir.path(), held});
  auto attaching = std::async(std::launch::async, [&] { return store.attach("slow", {on("default")}); });
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->entered; }));
  }
  // Answered while the other attachment's interface is still being set up.
  auto looking = std::async(std::launch::async, [&] {
    return std::make_pair(store.attachments("other").size(), store.list().size());
  });
  bool answered = looking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held->release();
  ASSERT_TRUE(answered);
  EXPECT_EQ(looking.get(), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(attaching.get().size(), 1u);
  EXPECT_EQ(store.attachments("slow").size(), 1u);
}

TEST(NetworkStore, NamesAreShortAndDistinctPerDataDirectory) {
  TempDir a, b;
  NetworkStore sa({a.path(), nullptr}), sb({b.path(), nullptr});
  EXPECT_LE(sa.bridgeName("default").size(), 15u);
  EXPECT_NE(sa.bridgeName("default"), sb.bridgeName("default"));
  EXPECT_NE(sa.bridgeName("x"), sa.bridgeName("y"));
  EXPECT_EQ(sa.namespaceName("c; rm -rf /").find_first_not_of("abcdefhns-0123456789"), std::string::npos);
}

// ---------------------------------------------------------------- Linux side

class LinuxNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Bridges and host veth ends live in a namespace of this test alone (named namespaces
    // and subnet reservations are files, so those are checked by name).
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    shell("ip link set lo up");
  }
  std::shared_ptr<Datapath> datapath(std::chrono::milliseconds lockWait = std::chrono::seconds(5)) const {
    return linuxDatapath({reservations_.path(), owners_.path(), lockWait});
  }
  std::shared_ptr<Datapath> datapath(PacketFilterOptions filter) const {
    filter.forwardingLock = owners_.path() / "forwarding.lock";
    return linuxDatapath({reservations_.path(), owners_.path(), std::chrono::seconds(5), filter});
  }
  static bool hasNft() { return shell("nft list tables >/dev/null 2>&1") == 0; }
  // The store's table in the packet filter ("" when it has none).
  static std::string tableOf(const fs::path& dataDirectory) {
    return capture("nft list table ip hostservice-" + ownerOf(dataDirectory) + " 2>/dev/null");
  }
  static std::string routesOf(const NetworkStore& store, const std::string& container) {
    return capture("ip netns exec " + store.namespaceName(container) + " ip -4 route show");
  }

  // Named namespaces of the store, and links of this test's namespace whose names start with
  // one of the stand-in's prefixes.
  static int namespacesOf(const NetworkStore& store) {
    auto prefix = store.namespaceName("x").substr(0, 13);
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  static bool anyLinks() { return shell("ip -o link show | grep -qE ': hs[bvp]'") == 0; }

  TempDir reservations_;
  TempDir owners_;
};

Attachment only(const std::vector<Attachment>& attachments) {
  EXPECT_EQ(attachments.size(), 1u);
  return attachments.empty() ? Attachment{} : attachments.front();
}

TEST_F(LinuxNetwork, ContainersReachEachOtherAndTheGateway) {
  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.77.0.0/24")});
  auto a = store.attach("alpha", {on("net1"), on("default")});
  auto b = store.attach("beta", {on("net1")});
  ASSERT_EQ(a.size(), 2u);
  auto nsA = store.namespaceName("alpha");
  auto nsB = store.namespaceName("beta");
  EXPECT_TRUE(fs::exists(store.namespacePath("alpha")));
  auto addressOf = [](const Attachment& x) { return x.ipv4Address.substr(0, x.ipv4Address.find('/')); };
  auto ping = [](const std::string& ns, const std::string& address) {
    return shell("ip netns exec " + ns + " /bin/busybox ping -c 1 -W 2 " + address + " >/dev/null 2>&1");
  };
  EXPECT_EQ(ping(nsA, addressOf(b[0])), 0);
  EXPECT_EQ(ping(nsB, addressOf(a[0])), 0);
  EXPECT_EQ(ping(nsB, "10.77.0.1"), 0);      // the gateway on the bridge
  EXPECT_EQ(ping(nsA, "192.168.64.1"), 0);   // second attachment, default network
  EXPECT_EQ(ping(nsB, "192.168.64.1"), 0);   // the host, through beta's default route
  EXPECT_NE(ping(nsB, addressOf(a[1])), 0);  // but no container of a network it is not on
  EXPECT_EQ(shell("ip netns exec " + nsA + " ip -4 addr show dev eth1 | grep -q 192.168.64.2/24"), 0);

  store.detach("alpha");
  store.detach("beta");
  EXPECT_FALSE(fs::exists(store.namespacePath("alpha")));
  store.remove("net1");
  EXPECT_NE(shell("ip link show dev " + store.bridgeName("net1") + " >/dev/null 2>&1"), 0);
  EXPECT_NE(shell("ip -o link show | grep -q hsv"), 0);  // no veth left on the host side
}

TEST_F(LinuxNetwork, AReusedAddressIsReachableAtOnceFromPeersThatCachedIt) {
  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.78.0.0/24")});
  auto a = store.attach("alpha", {on("net1")});
  store.attach("beta", {on("net1")});
  auto address = a[0].ipv4Address.substr(0, a[0].ipv4Address.find('/'));
  // Every one of the three must be answered (with -w, busybox fails on any loss). beta sends
  // at once to the hardware address it cached, with no ARP whose retries would cover a loss, so
  // this catches a port that passes no frames yet as well as a stale cached address.
  auto pingFromBeta = [&] {
    return shell("ip netns exec " + store.namespaceName("beta") + " /bin/busybox ping -c 3 -i 0.5 -w 4 " + address +
                 " >/dev/null 2>&1");
  };
  ASSERT_EQ(pingFromBeta(), 0);  // beta now holds alpha's hardware address
  store.detach("alpha");
  auto g = store.attach("gamma", {on("net1")});
  ASSERT_EQ(g[0].ipv4Address, a[0].ipv4Address);
  // Both ports (beta's and gamma's) forward as soon as attach returns, not once the kernel gets to it.
  EXPECT_EQ(shell("ip -d link show master " + store.bridgeName("net1") + " | grep -c 'bridge_slave state forwarding'" +
                  " | grep -qx 2"),
            0);
  EXPECT_EQ(pingFromBeta(), 0);
  EXPECT_EQ(shell("ip netns exec " + store.namespaceName("gamma") + " ip link show dev eth0 | grep -q 02:42:0a:4e:00:02"), 0);
  store.detach("gamma");
  store.detach("beta");
  store.remove("net1");
}

// A bridge left to itself takes the lowest hardware address of its ports, so containers coming
// and going would move the gateway to an address its neighbours no longer reach.
TEST_F(LinuxNetwork, TheGatewayKeepsItsHardwareAddressWhileContainersComeAndGo) {
  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.79.0.0/24")});
  const auto bridgeAddress = "ip link show dev " + store.bridgeName("net1") + " | grep -q \"ether 02:42:0a:4f:00:01 \"";
  EXPECT_EQ(shell(bridgeAddress), 0);
  store.attach("alpha", {on("net1")});
  const std::vector<std::string> peers{"p1", "p2", "p3", "p4", "p5", "p6"};
  for (const auto& peer : peers) store.attach(peer, {on("net1")});
  auto pingGateway = [&] {
    return shell("ip netns exec " + store.namespaceName("alpha") + " /bin/busybox ping -c 3 -i 0.5 -w 4 10.79.0.1" +
                 " >/dev/null 2>&1");
  };
  ASSERT_EQ(pingGateway(), 0);  // alpha now holds the gateway's hardware address
  EXPECT_EQ(shell(bridgeAddress), 0);
  for (const auto& peer : peers) store.detach(peer);
  EXPECT_EQ(shell(bridgeAddress), 0);
  EXPECT_EQ(pingGateway(), 0);
  store.detach("alpha");
  store.remove("net1");
}

TEST_F(LinuxNetwork, FailedAttachLeavesNothingBehind) {
  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  // Room for one container only: the second attachment of gamma fails after the first was built.
  store.create(NetworkConfiguration{"tiny", NetworkMode::nat, std::string("10.78.0.0/30")});
  store.attach("full", {on("tiny")});
  EXPECT_THROW(store.attach("gamma", {on("default"), on("tiny")}), HostError);
  EXPECT_TRUE(store.attachments("gamma").empty());
  EXPECT_FALSE(fs::exists(store.namespacePath("gamma")));
  // A restart brings the bridges up again.
  NetworkStore again({dir.path(), datapath()});
  again.restore();
  EXPECT_EQ(shell("ip -4 addr show dev " + again.bridgeName("default") + " | grep -q 192.168.64.1/24"), 0);
}

// A namespace for the processes of another user namespace (a builder's) is owned by that one and
// holds its veth like any other; an attachment left out of the records is not there for the next
// run of the store, and its namespace goes with detach().
TEST_F(LinuxNetwork, ANamespaceOwnedByAnotherUserNamespaceIsAttachedLikeAnyOther) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    if (::unshare(CLONE_NEWUSER) == 0) (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  struct Release {
    int fd;
    pid_t pid;
    ~Release() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } release{hold[1], child};
  const auto userPath = "/proc/" + std::to_string(child) + "/ns/user";
  struct stat own {}, other {};
  ASSERT_EQ(::stat("/proc/self/ns/user", &own), 0);
  ASSERT_TRUE(eventually([&] { return ::stat(userPath.c_str(), &other) == 0 && other.st_ino != own.st_ino; }));
  const int userNamespace = ::open(userPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(userNamespace, 0);

  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  NetworkStore::AttachOptions options;
  options.userNamespace = userNamespace;
  options.recorded = false;
  auto a = only(store.attach("step-network:b:one", {on("default")}, options));
  ::close(userNamespace);
  const int ns = ::open(store.namespacePath("step-network:b:one").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0);
  const int owner = ::ioctl(ns, NS_GET_USERNS);
  struct stat owned {};
  ASSERT_EQ(::fstat(owner, &owned), 0);
  EXPECT_EQ(owned.st_ino, other.st_ino);
  ::close(owner);
  ::close(ns);
  const auto name = store.namespaceName("step-network:b:one");
  EXPECT_EQ(shell("ip netns exec " + name + " /bin/busybox ping -c 1 -W 2 " + a.ipv4Gateway + " >/dev/null 2>&1"), 0);
  // A recorded attachment's save leaves it out too.
  store.attach("container", {on("default")});
  EXPECT_FALSE(NetworkStore({dir.path()}).attachments("container").empty());
  EXPECT_TRUE(NetworkStore({dir.path()}).attachments("step-network:b:one").empty());

  store.detach("step-network:b:one");
  EXPECT_FALSE(fs::exists(store.namespacePath("step-network:b:one")));
  EXPECT_TRUE(store.attachments("step-network:b:one").empty());
}

TEST_F(LinuxNetwork, StoppingAStoreTakesItsHostSideDown) {
  TempDir dir;
  {
    NetworkStore store({dir.path(), datapath()});
    store.restore();
    store.create(NetworkConfiguration{"net1"});
    store.attach("alpha", {on("net1"), on("default")});
    store.attach("beta", {on("default")});
    EXPECT_EQ(namespacesOf(store), 2);
    EXPECT_TRUE(anyLinks());
    // A removed container takes its namespace and veths with it, even while a process
    // still holds the namespace open.
    int held = ::open(store.namespacePath("beta").c_str(), O_RDONLY | O_CLOEXEC);
    store.detach("beta");
    EXPECT_FALSE(fs::exists(store.namespacePath("beta")));
    EXPECT_EQ(shell("ip -o link show | grep -c ': hsv' | grep -qx 2"), 0);  // alpha's two remain
    ::close(held);
  }
  NetworkStore probe({dir.path(), nullptr});
  EXPECT_EQ(namespacesOf(probe), 0);
  EXPECT_FALSE(anyLinks());
  // The records stay for the next run.
  EXPECT_EQ(probe.attachments("alpha").size(), 2u);
}

TEST_F(LinuxNetwork, RestartRemovesWhatACrashedRunLeftBehind) {
  TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A daemon that dies without its destructors.
    NetworkStore store({dir.path(), datapath()});
    store.restore();
    store.create(NetworkConfiguration{"net1"});
    store.attach("alpha", {on("net1")});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  NetworkStore store({dir.path(), datapath()});
  EXPECT_EQ(namespacesOf(store), 1);
  EXPECT_TRUE(anyLinks());
  store.restore();
  EXPECT_EQ(namespacesOf(store), 0);
  EXPECT_EQ(shell("ip -o link show | grep -q ': hsv'"), 1);
  // Both bridges are back, each with its gateway, and the container can be attached again.
  EXPECT_EQ(shell("ip -4 addr show dev " + store.bridgeName("net1") + " | grep -q " + store.get("net1").status.ipv4Gateway), 0);
  EXPECT_EQ(shell("ip link show dev " + store.bridgeName("default") + " >/dev/null"), 0);
  store.detach("alpha");
  store.attach("alpha", {on("net1")});
  EXPECT_EQ(namespacesOf(store), 1);
}

TEST_F(LinuxNetwork, DataDirectoriesNeverShareASubnet) {
  auto subnetOf = [](const NetworkStore& s, const std::string& id) { return Ipv4Subnet::parse(s.get(id).status.ipv4Subnet); };
  TempDir a, b, c;
  auto first = std::make_unique<NetworkStore>(StoreOptions{a.path(), datapath()});
  NetworkStore second({b.path(), datapath()});
  EXPECT_EQ(first->get("default").status.ipv4Subnet, "192.168.64.0/24");
  EXPECT_EQ(second.get("default").status.ipv4Subnet, "192.168.65.0/24");
  EXPECT_EQ(second.get("default").configuration.ipv4Subnet, "192.168.65.0/24");  // kept in the record
  first->restore();
  second.restore();
  EXPECT_EQ(shell("ip -4 addr show dev " + second.bridgeName("default") + " | grep -q 192.168.65.1/24"), 0);
  auto one = subnetOf(*first, "default"), two = subnetOf(second, "default");
  auto net = Ipv4Subnet::parse(first->create(NetworkConfiguration{"net1"}).status.ipv4Subnet);
  EXPECT_FALSE(net.overlaps(one) || net.overlaps(two)) << net.toString();

  // A stopped store keeps its reservations; the next run finds its subnets free again.
  first.reset();
  Ipv4Subnet three;
  {
    NetworkStore third({c.path(), datapath()});
    three = subnetOf(third, "default");
    EXPECT_FALSE(three.overlaps(one) || three.overlaps(two) || three.overlaps(net)) << three.toString();
  }
  NetworkStore again({a.path(), datapath()});
  again.restore();
  EXPECT_EQ(again.get("default").status.ipv4Subnet, "192.168.64.0/24");
  EXPECT_EQ(shell("ip -4 addr show dev " + again.bridgeName("default") + " | grep -q 192.168.64.1/24"), 0);
  // A deleted network and a removed data directory give their subnets back.
  again.remove("net1");
  EXPECT_EQ(subnetOf(again, "default").toString(), "192.168.64.0/24");
  EXPECT_EQ(again.create(NetworkConfiguration{"net2"}).status.ipv4Subnet, net.toString());
  TempDir d;
  fs::remove_all(c.path());
  EXPECT_EQ(subnetOf(NetworkStore({d.path(), datapath()}), "default"), three);
}

TEST_F(LinuxNetwork, SubnetsInUseOnTheHostAreSkipped) {
  // Another bridge (an earlier run's, or anybody's) holds the usual default gateway.
  ASSERT_EQ(shell("ip link add name other0 type bridge && ip addr add 192.168.64.1/24 dev other0"), 0);
  TempDir dir;
  NetworkStore store({dir.path(), datapath()});
  EXPECT_EQ(store.get("default").status.ipv4Subnet, "192.168.65.0/24");
  store.restore();
  auto a = only(store.attach("alpha", {on("default")}));
  EXPECT_EQ(a.ipv4Gateway, "192.168.65.1");
  EXPECT_EQ(shell("ip netns exec " + store.namespaceName("alpha") + " /bin/busybox ping -c 1 -W 2 " + a.ipv4Gateway +
                  " >/dev/null 2>&1"),
            0);
}

// A subnet the caller names is refused, in words the server's subnet retry knows, when another
// data directory's network, an address or a route of the host uses it.
TEST_F(LinuxNetwork, NamedSubnetsInUseElsewhereAreRefused) {
  ASSERT_EQ(shell("ip link add name other1 type veth peer name other2 && ip link set other1 up && "
                  "ip link set other2 up && ip addr add 10.79.0.1/24 dev other1 && "
                  "ip route add 10.78.0.0/16 dev other1"),
            0);
  TempDir a, b;
  NetworkStore first({a.path(), datapath()});
  NetworkStore second({b.path(), datapath()});
  first.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("192.168.254.0/24")});
  for (const char* subnet : {"192.168.254.0/24", "10.79.0.0/24", "10.78.5.0/24"}) {
    try {
      second.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string(subnet)});
      ADD_FAILURE() << subnet << " was not refused";
    } catch (const HostError& e) {
      std::string text = e.what();
      EXPECT_TRUE(text.find("subnet") != std::string::npos && text.find("in use") != std::string::npos &&
                  text.find("already exists") == std::string::npos)
          << text;
    }
  }
  EXPECT_EQ(second.list().size(), 1u);
  EXPECT_EQ(second.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("192.168.253.0/24")}).status.ipv4Gateway,
            "192.168.253.1");
}

// Reservations are lost with /run (a reboot); the store that comes back second moves its default
// network off the subnet the other one took.
TEST_F(LinuxNetwork, ADefaultNetworkWhoseSubnetWasTakenMoves) {
  TempDir a, b;
  { NetworkStore({a.path(), datapath()}).restore(); }
  for (const auto& e : fs::directory_iterator(reservations_.path())) fs::remove(e.path());
  NetworkStore taker({b.path(), datapath()});
  taker.restore();
  ASSERT_EQ(taker.get("default").status.ipv4Subnet, "192.168.64.0/24");
  NetworkStore moved({a.path(), datapath()});
  moved.restore();
  auto state = moved.get("default");
  EXPECT_FALSE(Ipv4Subnet::parse(state.status.ipv4Subnet).overlaps(Ipv4Subnet::parse("192.168.64.0/24")));
  EXPECT_EQ(state.configuration.ipv4Subnet, state.status.ipv4Subnet);
  EXPECT_EQ(shell("ip -4 addr show dev " + moved.bridgeName("default") + " | grep -q ' " + state.status.ipv4Gateway + "/24'"), 0);
  auto attached = only(moved.attach("alpha", {on("default")}));
  EXPECT_EQ(attached.ipv4Gateway, state.status.ipv4Gateway);
  EXPECT_EQ(NetworkStore({a.path(), nullptr}).get("default").status.ipv4Subnet, state.status.ipv4Subnet);  // kept
}

// A daemon killed before it took its networks down leaves its bridge holding the gateway
// address and route of a subnet the next one may use too. The next store removes what dead
// stores left; a live store of another data directory keeps everything.
TEST_F(LinuxNetwork, WhatDeadStoresLeftIsRemovedAndLiveStoresKeepTheirs) {
  TempDir deadDir, liveDir, dir;
  auto inChild = [](const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    return pid;
  };
  // Dies without its destructors, on the subnet the new store will use.
  pid_t dead = inChild([&] {
    NetworkStore store({deadDir.path(), datapath()});
    store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.81.0.0/24")});
    store.attach("alpha", {on("net1")});
    ::_exit(0);
  });
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  NetworkStore deadProbe({deadDir.path(), nullptr});
  const auto deadBridge = deadProbe.bridgeName("net1");
  ASSERT_TRUE(fs::exists(deadProbe.namespacePath("alpha")));
  EXPECT_EQ(tableOf(deadDir.path()).empty(), !hasNft());

  // Alive in another process until its pipe closes.
  int toLive[2], fromLive[2];
  ASSERT_EQ(::pipe(toLive), 0);
  ASSERT_EQ(::pipe(fromLive), 0);
  pid_t live = inChild([&] {
    ::close(toLive[1]);
    ::close(fromLive[0]);
    NetworkStore store({liveDir.path(), datapath()});
    store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.82.0.0/24")});
    store.attach("beta", {on("net1")});
    char c = 'r';
    if (::write(fromLive[1], &c, 1) != 1) ::_exit(1);
    while (::read(toLive[0], &c, 1) != 0) {
    }
  });
  ::close(toLive[0]);
  ::close(fromLive[1]);
  char ready = 0;
  ASSERT_EQ(::read(fromLive[0], &ready, 1), 1);
  NetworkStore liveProbe({liveDir.path(), nullptr});

  {
    NetworkStore store({dir.path(), datapath()});
    store.restore();
    EXPECT_EQ(tableOf(deadDir.path()), "");  // its rules went with it
    EXPECT_EQ(tableOf(liveDir.path()).empty(), !hasNft());
    EXPECT_FALSE(fs::exists(deadProbe.namespacePath("alpha")));
    EXPECT_NE(shell("ip link show dev " + deadBridge + " >/dev/null 2>&1"), 0);
    EXPECT_TRUE(fs::exists(liveProbe.namespacePath("beta")));
    EXPECT_EQ(shell("ip -4 addr show dev " + liveProbe.bridgeName("net1") + " | grep -q 10.82.0.1/24"), 0);
    EXPECT_EQ(shell("ip netns exec " + liveProbe.namespaceName("beta") + " /bin/busybox ping -c 1 -W 2 10.82.0.1" +
                    " >/dev/null 2>&1"),
              0);
    // The dead store's subnet now leads to this store's bridge alone.
    store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.81.0.0/24")});
    auto a = only(store.attach("gamma", {on("net1")}));
    EXPECT_EQ(shell("ip -4 -o addr show | grep -c ' 10.81.0.1/24' | grep -qx 1"), 0);
    EXPECT_EQ(shell("ip netns exec " + store.namespaceName("gamma") + " /bin/busybox ping -c 1 -W 2 10.81.0.1" +
                    " >/dev/null 2>&1"),
              0);
    // Only the live stores' owner files are left.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(owners_.path())) ++files;
    EXPECT_EQ(files, 2);
  }
  ::close(toLive[1]);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fromLive[0]);
  EXPECT_FALSE(fs::exists(liveProbe.namespacePath("beta")));
}

// A running store's network keeps its subnet from every other store, also before its bridge is
// up; a stopped one keeps only automatic choices off it. Coming back, a network whose subnet
// another store took meanwhile stays down rather than put the subnet on two bridges.
TEST_F(LinuxNetwork, RunningStoresKeepTheirSubnetsAndStoppedOnesGiveWay) {
  TempDir a, b;
  auto first = std::make_unique<NetworkStore>(StoreOptions{a.path(), datapath()});  // its bridges are not up yet
  first->create(NetworkConfiguration{"app", NetworkMode::nat, std::string("10.91.0.0/24")});
  NetworkStore second({b.path(), datapath()});
  second.restore();
  for (const char* subnet : {"192.168.64.0/24", "10.91.0.0/24"})
    EXPECT_EQ(codeOf([&] { second.create(NetworkConfiguration{"net", NetworkMode::nat, std::string(subnet)}); }),
              ErrorCode::invalidState)
        << subnet;
  first.reset();
  second.create(NetworkConfiguration{"app", NetworkMode::nat, std::string("10.91.0.0/24")});
  auto alpha = only(second.attach("alpha", {on("app")}));

  NetworkStore again({a.path(), datapath()});
  again.restore();
  EXPECT_EQ(codeOf([&] { again.attach("beta", {on("app")}); }), ErrorCode::invalidState);
  EXPECT_EQ(shell("ip -4 -o addr show | grep -c ' 10.91.0.1/24' | grep -qx 1"), 0);
  EXPECT_EQ(shell("ip netns exec " + second.namespaceName("alpha") + " /bin/busybox ping -c 1 -W 2 10.91.0.1 >/dev/null 2>&1"), 0);
  EXPECT_EQ(only(again.attach("beta", {on("default")})).ipv4Gateway, "192.168.64.1");
  // Once the other store lets the subnet go, the network comes up with its next container.
  second.detach("alpha");
  second.remove("app");
  EXPECT_EQ(only(again.attach("gamma", {on("app")})).ipv4Gateway, "10.91.0.1");
  EXPECT_EQ(shell("ip -4 addr show dev " + again.bridgeName("app") + " | grep -q 10.91.0.1/24"), 0);
}

// Stores of several processes name the same subnets at the same moment, as servers that pin
// them do, and take the next one when refused: no subnet lands on two bridges.
TEST_F(LinuxNetwork, StoresCreatingAtOnceNeverShareASubnet) {
  constexpr int kStores = 3, kNetworks = 3;
  TempDir dirs[kStores];
  int go[2], results[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(done), 0);
  // A child's work: its exit status.
  auto createAll = [&](const fs::path& dir) {
    NetworkStore store({dir, datapath()});
    char c = 0;
    if (::read(go[0], &c, 1) != 0) return 1;  // all start when the pipe closes
    for (int n = 0; n < kNetworks; ++n) {
      bool made = false;
      for (int third = 0; third < kStores * kNetworks && !made; ++third) {
        try {
          auto subnet = "10.93." + std::to_string(third) + ".0/24";
          store.create(NetworkConfiguration{"net" + std::to_string(n), NetworkMode::nat, subnet});
          unsigned char byte = static_cast<unsigned char>(third);
          made = ::write(results[1], &byte, 1) == 1;
        } catch (const HostError& e) {
          if (e.code() != ErrorCode::invalidState) return 2;
        }
      }
      if (!made) return 3;
    }
    ::close(results[1]);
    while (::read(done[0], &c, 1) > 0) {  // the bridges stay up until the parent has looked
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (auto& dir : dirs) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[1]);
      ::_exit(createAll(dir.path()));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(done[0]);
  ::close(go[1]);
  std::set<int> taken;
  unsigned char byte = 0;
  int count = 0;
  while (::read(results[0], &byte, 1) == 1) {
    ++count;
    taken.insert(byte);
    if (count == kStores * kNetworks) break;
  }
  EXPECT_EQ(count, kStores * kNetworks);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kStores * kNetworks));
  for (int third = 0; third < kStores * kNetworks; ++third)
    EXPECT_EQ(shell("ip -4 -o addr show | grep -c ' 10.93." + std::to_string(third) + ".1/24' | grep -qx 1"), 0) << third;
  ::close(done[1]);
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Another daemon that keeps the host-wide subnet lock holds every step that takes it for no
// longer than the store's bound: each gives up with an error naming the lock and the wait. What
// a gone daemon left is removed all the same, since that happens outside the lock.
TEST_F(LinuxNetwork, StepsGiveUpOnAHostWideLockHeldElsewhere) {
  using namespace std::chrono;
  constexpr auto kWait = milliseconds(300);
  TempDir deadDir, dir, fresh;
  NetworkStore store({dir.path(), datapath(kWait)});
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    NetworkStore store({deadDir.path(), datapath()});
    store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.85.0.0/24")});
    ::_exit(0);  // without its destructors
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto deadBridge = NetworkStore({deadDir.path(), nullptr}).bridgeName("net1");
  ASSERT_EQ(shell("ip link show dev " + deadBridge + " >/dev/null 2>&1"), 0);

  const auto lockPath = reservations_.path() / ".lock";
  int holder = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  struct Case {
    const char* step;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"first start", [&] { NetworkStore({fresh.path(), datapath(kWait)}); }},
      {"restore", [&] { store.restore(); }},
      {"create", [&] { store.create(NetworkConfiguration{"net", NetworkMode::nat}); }},
      {"first attach", [&] { store.attach("alpha", {on("default")}); }},
  };
  for (const auto& c : cases) {
    std::string message;
    const auto start = steady_clock::now();
    EXPECT_EQ(codeOf(c.call, &message), ErrorCode::timeout) << c.step;
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, kWait) << c.step;
    EXPECT_LT(waited, kWait + seconds(10)) << c.step;  // gave up, did not hang
    EXPECT_NE(message.find(lockPath.string()), std::string::npos) << c.step << ": " << message;
    EXPECT_NE(message.find(" ms"), std::string::npos) << c.step << ": " << message;
  }
  EXPECT_NE(shell("ip link show dev " + deadBridge + " >/dev/null 2>&1"), 0);
  EXPECT_FALSE(fs::exists(fresh.path() / "networks" / "default.json"));
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_TRUE(store.attachments("alpha").empty());

  ::close(holder);
  EXPECT_EQ(store.create(NetworkConfiguration{"net", NetworkMode::nat}).id(), "net");
  EXPECT_EQ(only(store.attach("alpha", {on("default")})).ipv4Gateway, "192.168.64.1");
}

// `container system stop` takes down what a killed daemon left, and nothing of a live one.
TEST_F(LinuxNetwork, LeftoversOfAGoneStoreGoWithoutStartingOne) {
  TempDir deadDir, liveDir;
  NetworkStore live({liveDir.path(), datapath()});
  live.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.84.0.0/24")});
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    NetworkStore store({deadDir.path(), datapath()});
    store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.83.0.0/24")});
    store.attach("alpha", {on("net1")});
    ::_exit(0);  // without its destructors
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  NetworkStore deadProbe({deadDir.path(), nullptr});
  ASSERT_TRUE(fs::exists(deadProbe.namespacePath("alpha")));
  const LinuxDatapathOptions options{reservations_.path(), owners_.path()};
  removeLeftovers(liveDir.path(), options);
  removeLeftovers(deadDir.path(), options);
  EXPECT_FALSE(fs::exists(deadProbe.namespacePath("alpha")));
  EXPECT_NE(shell("ip link show dev " + deadProbe.bridgeName("net1") + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(shell("ip -4 addr show dev " + live.bridgeName("net1") + " | grep -q 10.84.0.1/24"), 0);
}

// On a busy host the interface listing runs far past a page or two; an address near its end
// still counts.
TEST_F(LinuxNetwork, SubnetsInUseAreSeenAmongHundredsOfInterfaces) {
  TempDir dir;
  {
    std::ofstream batch(dir.path() / "batch");
    for (int i = 0; i < 600; ++i)
      batch << "link add name hsd" << i << " type bridge\naddr add 10.100." << i / 200 << "." << i % 200 + 1
            << "/32 dev hsd" << i << "\n";
    batch << "link add name hsdlast type bridge\naddr add 10.95.0.1/24 dev hsdlast\n";
  }
  ASSERT_EQ(shell("ip -batch " + (dir.path() / "batch").string()), 0);
  NetworkStore store({dir.path() / "data", datapath()});
  EXPECT_EQ(codeOf([&] { store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.95.0.0/24")}); }),
            ErrorCode::invalidState);
  EXPECT_EQ(store.create(NetworkConfiguration{"net1", NetworkMode::nat, std::string("10.96.0.0/24")}).status.ipv4Gateway,
            "10.96.0.1");
}

// Other daemons add and remove links all the time on a shared host; the kernel then cuts a
// listing short now and then, and says so. Such a listing is read again, not taken for an error
// (nor for a complete one).
TEST_F(LinuxNetwork, ListingsThatLinksChangeUnderAreReadAgain) {
  TempDir dir;
  {
    // Enough standing links for a listing to take several reads, and links that come and go.
    std::ofstream standing(dir.path() / "standing");
    for (int i = 0; i < 200; ++i)
      standing << "link add name hss" << i << " type bridge\naddr add 10.99." << i << ".1/24 dev hss" << i << "\n";
    std::ofstream batch(dir.path() / "churn");
    for (int i = 0; i < 20000; ++i)
      batch << "link add name hsc" << i % 50 << " type bridge\naddr add 10.97." << i % 50 << ".1/24 dev hsc" << i % 50
            << "\nlink del hsc" << i % 50 << "\n";
  }
  ASSERT_EQ(shell("ip -batch " + (dir.path() / "standing").string()), 0);
  pid_t churn = ::fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) {
    ::execlp("ip", "ip", "-force", "-batch", (dir.path() / "churn").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto path = datapath();
  path->setOwner("c0ffee00");
  const auto subnet = Ipv4Subnet::parse("10.98.0.0/24");
  const auto holder = dir.path() / "networks" / "net.json";
  // A bounded number of rounds; how many fit in the time depends on the machine's load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int rounds = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    try {
      auto lock = path->lockSubnets(true);
      EXPECT_EQ(path->reserveSubnet(subnet, holder, ""), Datapath::Reservation::made);
      path->releaseSubnet(subnet, holder);
    } catch (const HostError& e) {
      ADD_FAILURE() << "round " << rounds << ": " << e.what();
      break;
    }
  }
  ::kill(churn, SIGKILL);
  int status = 0;
  ::waitpid(churn, &status, 0);
  EXPECT_GT(rounds, 0);
}

// A container's first NAT network gives it its default route; a host-only one none. The store's
// table holds the rules of exactly its networks: a network's appear with it and go with it, and
// the table goes when the store stops.
TEST_F(LinuxNetwork, NatNetworksRouteBeyondAndTheirRulesComeAndGoWithThem) {
  if (!hasNft()) GTEST_SKIP() << "needs nft";
  TempDir dir;
  {
    NetworkStore store({dir.path(), datapath()});
    store.restore();
    store.create(NetworkConfiguration{"hidden", NetworkMode::hostOnly, std::string("10.83.0.0/24")});
    store.create(NetworkConfiguration{"open", NetworkMode::nat, std::string("10.84.0.0/24")});
    store.attach("both", {on("hidden"), on("open")});
    store.attach("inner", {on("hidden")});
    EXPECT_NE(routesOf(store, "both").find("default via 10.84.0.1 dev eth1"), std::string::npos) << routesOf(store, "both");
    EXPECT_EQ(routesOf(store, "inner").find("default"), std::string::npos) << routesOf(store, "inner");
    const auto table = tableOf(dir.path());
    for (const char* network : {"default", "hidden", "open"})
      EXPECT_NE(table.find(store.bridgeName(network)), std::string::npos) << network << table;
    EXPECT_NE(table.find("ip saddr 10.84.0.0/24 oifname != \"" + store.bridgeName("open") + "\" masquerade"),
              std::string::npos) << table;
    EXPECT_EQ(table.find("10.83.0.0/24"), std::string::npos) << table;  // no way out for the host-only one
    store.detach("both");
    store.detach("inner");
    store.remove("hidden");
    EXPECT_EQ(tableOf(dir.path()).find(store.bridgeName("hidden")), std::string::npos);
    EXPECT_NE(tableOf(dir.path()).find(store.bridgeName("open")), std::string::npos);
  }
  EXPECT_EQ(tableOf(dir.path()), "");
}

// Where forwarding was off, the first store switches it on with the guard that forwards nothing
// else, and the last one to stop switches it off again.
TEST_F(LinuxNetwork, ForwardingSwitchedOnForTheNetworksIsOffAgainAfterTheLastStore) {
  if (!hasNft()) GTEST_SKIP() << "needs nft";
  auto forwarding = [] { return capture("cat /proc/sys/net/ipv4/ip_forward"); };
  auto guarded = [] { return shell("nft list tables | grep -qx 'table ip hostservice-forwarding'") == 0; };
  ASSERT_EQ(shell("echo 0 > /proc/sys/net/ipv4/ip_forward"), 0);
  TempDir a, b;
  auto first = std::make_unique<NetworkStore>(StoreOptions{a.path(), datapath()});
  first->restore();
  EXPECT_EQ(forwarding(), "1\n");
  EXPECT_TRUE(guarded());
  {
    NetworkStore second({b.path(), datapath()});
    second.restore();
    first.reset();
    EXPECT_EQ(forwarding(), "1\n");  // the second still needs it
    EXPECT_TRUE(guarded());
  }
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_FALSE(guarded());
  // Where it was on, it stays on, with no guard.
  ASSERT_EQ(shell("echo 1 > /proc/sys/net/ipv4/ip_forward"), 0);
  {
    NetworkStore store({a.path(), datapath()});
    store.restore();
    EXPECT_FALSE(guarded());
  }
  EXPECT_EQ(forwarding(), "1\n");
}

// Without nft the containers of NAT networks run as on host-only ones: no default route.
TEST_F(LinuxNetwork, WithoutAPacketFilterNatNetworksReachTheirSubnetsAlone) {
  TempDir dir;
  PacketFilterOptions none;
  none.nft = "/nonexistent/nft";
  auto path = datapath(none);
  NetworkStore store({dir.path(), path});
  ASSERT_TRUE(path->withoutTranslation());
  EXPECT_NE(path->withoutTranslation()->find("/nonexistent/nft"), std::string::npos) << *path->withoutTranslation();
  store.restore();
  store.create(NetworkConfiguration{"open", NetworkMode::nat, std::string("10.85.0.0/24")});
  store.attach("alone", {on("open")});
  EXPECT_EQ(routesOf(store, "alone").find("default"), std::string::npos);
  EXPECT_EQ(tableOf(dir.path()), "");
}

// A rule the packet filter refuses fails the network's create with its reason, and leaves no
// bridge, record, reservation or rule of it; the rules of the other networks stay.
TEST_F(LinuxNetwork, ARuleTheFilterRefusesFailsTheCreateAndLeavesNothing) {
  if (!hasNft()) GTEST_SKIP() << "needs nft";
  TempDir dir, tools;
  const auto nft = tools.path() / "nft";
  {
    std::ofstream script(nft);
    script << "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *'network doomed'*) echo 'Error: refused by the test' >&2; exit 1;; esac\n"
              "printf '%s\\n' \"$input\" | exec nft \"$@\"\n";
  }
  fs::permissions(nft, fs::perms::owner_all);
  PacketFilterOptions refusing;
  refusing.nft = nft;
  NetworkStore store({dir.path(), datapath(refusing)});
  store.restore();
  const auto before = tableOf(dir.path());
  ASSERT_NE(before.find(store.bridgeName("default")), std::string::npos) << before;
  try {
    store.create(NetworkConfiguration{"doomed", NetworkMode::nat, std::string("10.86.0.0/24")});
    ADD_FAILURE() << "created";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("network doomed"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("refused by the test"), std::string::npos) << e.what();
  }
  EXPECT_EQ(codeOf([&] { store.get("doomed"); }), ErrorCode::notFound);
  EXPECT_FALSE(fs::exists(dir.path() / "networks" / "doomed.json"));
  EXPECT_NE(shell("ip link show dev " + store.bridgeName("doomed") + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(tableOf(dir.path()), before);
  store.create(NetworkConfiguration{"spared", NetworkMode::nat, std::string("10.86.0.0/24")});  // the subnet is free
}

// Where iptables' FORWARD chain drops by policy, each bridge gets its accepts, and they go with
// their network, with the policy, and with the store.
TEST_F(LinuxNetwork, AForwardPolicyOfDropGetsAcceptsForEachBridge) {
  if (!hasNft() || shell("iptables-nft -w 5 -P FORWARD DROP") != 0) GTEST_SKIP() << "needs nft and iptables-nft";
  TempDir dir;
  auto accepts = [&](const std::string& bridge) {
    return std::stoi(capture("iptables-nft -w 5 -S FORWARD | grep -c -- '" + bridge + " .*hostservice:" +
                             ownerOf(dir.path()) + "'"));
  };
  {
    NetworkStore store({dir.path(), datapath()});
    store.restore();
    store.create(NetworkConfiguration{"open", NetworkMode::nat, std::string("10.87.0.0/24")});
    EXPECT_EQ(accepts(store.bridgeName("default")), 2);
    EXPECT_EQ(accepts(store.bridgeName("open")), 2);
    store.remove("open");
    EXPECT_EQ(accepts(store.bridgeName("open")), 0);
    EXPECT_EQ(accepts(store.bridgeName("default")), 2);
    ASSERT_EQ(shell("iptables-nft -w 5 -P FORWARD ACCEPT"), 0);
    store.create(NetworkConfiguration{"again", NetworkMode::nat, std::string("10.87.0.0/24")});
    EXPECT_EQ(accepts("hsb"), 0);
    ASSERT_EQ(shell("iptables-nft -w 5 -P FORWARD DROP"), 0);
    store.remove("again");
    EXPECT_EQ(accepts(store.bridgeName("default")), 2);
  }
  EXPECT_EQ(accepts("hsb"), 0);
}
