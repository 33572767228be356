// Network records, subnets and addresses (no root needed), and the Linux side in a private
// network namespace (root only): two containers on one network reach each other and the
// gateway; delete leaves no bridge or veth behind.

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace hostservice;
using namespace hostservice::network;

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

AttachmentConfiguration on(const std::string& network, const std::string& hostname = "") {
  AttachmentConfiguration a;
  a.network = network;
  a.options.hostname = hostname;
  return a;
}

ErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HostError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no error";
  return ErrorCode::unknown;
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
    // Bridges and host veth ends live in a namespace of this test alone.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    shell("ip link set lo up");
  }
};

TEST_F(LinuxNetwork, ContainersReachEachOtherAndTheGateway) {
  TempDir dir;
  NetworkStore store({dir.path(), linuxDatapath()});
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
  EXPECT_NE(ping(nsB, "192.168.64.1"), 0);   // not attached there, and no route off its networks
  EXPECT_EQ(shell("ip netns exec " + nsA + " ip -4 addr show dev eth1 | grep -q 192.168.64.2/24"), 0);

  store.detach("alpha");
  store.detach("beta");
  EXPECT_FALSE(fs::exists(store.namespacePath("alpha")));
  store.remove("net1");
  EXPECT_NE(shell("ip link show dev " + store.bridgeName("net1") + " >/dev/null 2>&1"), 0);
  EXPECT_NE(shell("ip -o link show | grep -q hsv"), 0);  // no veth left on the host side
}

TEST_F(LinuxNetwork, FailedAttachLeavesNothingBehind) {
  TempDir dir;
  NetworkStore store({dir.path(), linuxDatapath()});
  // Room for one container only: the second attachment of gamma fails after the first was built.
  store.create(NetworkConfiguration{"tiny", NetworkMode::nat, std::string("10.78.0.0/30")});
  store.attach("full", {on("tiny")});
  EXPECT_THROW(store.attach("gamma", {on("default"), on("tiny")}), HostError);
  EXPECT_TRUE(store.attachments("gamma").empty());
  EXPECT_FALSE(fs::exists(store.namespacePath("gamma")));
  // A restart brings the bridges up again.
  NetworkStore again({dir.path(), linuxDatapath()});
  again.restore();
  EXPECT_EQ(shell("ip -4 addr show dev " + again.bridgeName("default") + " | grep -q 192.168.64.1/24"), 0);
}
