/*
 * Checks the handling of extra host entries, from parsing through the default gateway names to the
 * hosts file on disk. Creating writes the entries as JSON next to a first hosts file and returns a
 * mount and a label value naming the directory. Rewriting gets only that directory, the
 * container's name and its addresses, and builds the file anew. The label later leads back to the
 * directory for lookup and removal.
 */
#include "Utilities/Bridge/ExtraHostsFile.hpp"

#include "BridgeTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace bridge_test;
using keelbridge::ExtraHostsFile;
namespace fs = std::filesystem;

namespace {

// Expected head of each generated file; the comparisons are exact, so tabs, order and the final
// newline count.
const std::string fixedLines =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost ip6-loopback\n"
    "fe00::0\tip6-localnet\n"
    "ff00::0\tip6-mcastprefix\n"
    "ff02::1\tip6-allnodes\n"
    "ff02::2\tip6-allrouters\n";

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ExtraHostsFile, EntryValidityTable) {
  for (const char* valid : {"db:10.0.0.5", "db=10.0.0.5", "ip6:[::1]", "ip6host:::1", "gw:host-gateway", "Db=fe80::1"})
    EXPECT_TRUE(ExtraHostsFile::parse(valid)) << valid;
  // Covers missing parts, addresses out of range or with a zone suffix, and white space in the
  // name, including a no-break space and a zero-width space encoded in UTF-8.
  for (const char* invalid : {"db", ":10.0.0.5", "my host:10.0.0.5", "db:300.1.1.1", "db:example", "db:fe80::1%en0",
                              "tab\there:1.2.3.4", "nb\xC2\xA0sp=1.2.3.4", "zw\xE2\x80\x8Bsp=1.2.3.4", "a:b=1.2.3.4"})
    EXPECT_FALSE(ExtraHostsFile::parse(invalid)) << invalid;
  // The split is at the first colon, which leaves "::1" as the address.
  EXPECT_EQ(ExtraHostsFile::parse("ip6host:::1")->second, "::1");
  EXPECT_EQ(ExtraHostsFile::parse("ip6:[::1]")->second, "::1");
  EXPECT_EQ(ExtraHostsFile::invalidEntries({"ok:1.2.3.4", "bad", "x:y"}), (std::vector<std::string>{"bad", "x:y"}));
}

TEST(ExtraHostsFile, GatewayNamesAreAddedUnlessPresentOrSwitchedOff) {
  const std::vector<std::string> both{"host.docker.internal=host-gateway", "gateway.docker.internal=host-gateway"};
  EXPECT_EQ(ExtraHostsFile::withDefaultGatewayNames({}, {}), both);
  // The name is compared without regard to case, so the user's entry stays as written and only the
  // other default is appended.
  EXPECT_EQ(ExtraHostsFile::withDefaultGatewayNames({"HOST.Docker.Internal:10.1.1.1"}, {}),
            (std::vector<std::string>{"HOST.Docker.Internal:10.1.1.1", "gateway.docker.internal=host-gateway"}));
  EXPECT_TRUE(ExtraHostsFile::withDefaultGatewayNames({}, {{"KEELBRIDGE_NO_HOST_DOCKER_INTERNAL", "TRUE"}}).empty());
  EXPECT_TRUE(ExtraHostsFile::withDefaultGatewayNames({}, {{"KEELBRIDGE_NO_HOST_DOCKER_INTERNAL", "yes"}}).empty());
  EXPECT_EQ(ExtraHostsFile::withDefaultGatewayNames({}, {{"KEELBRIDGE_NO_HOST_DOCKER_INTERNAL", "0"}}), both);
  // "on" is not among the accepted values, so the defaults stay.
  EXPECT_EQ(ExtraHostsFile::withDefaultGatewayNames({}, {{"KEELBRIDGE_NO_HOST_DOCKER_INTERNAL", "on"}}), both);
}

TEST(ExtraHostsFile, CreateThenRewriteAtStart) {
  TempDir root;
  auto entries = ExtraHostsFile::withDefaultGatewayNames({"db:10.0.0.5"}, {});
  auto created = ExtraHostsFile::create(entries, "web", root.path());
  const auto dir = root.path() / created.labelValue;
  EXPECT_EQ(created.labelValue.size(), 36u);
  EXPECT_EQ(created.mount.source, (dir / "hosts").string());
  EXPECT_EQ(created.mount.destination, "/etc/hosts");
  EXPECT_EQ(created.mount.type, "virtiofs");
  // All three entries are kept, including the two gateway names that have no address yet.
  EXPECT_EQ(nlohmann::json::parse(readFile(dir / "extra-hosts.json")), nlohmann::json(entries));
  // The gateway names are left out of the file, since no gateway address is known when it is
  // created.
  EXPECT_EQ(readFile(dir / "hosts"), fixedLines + "10.0.0.5\tdb\n");

  ExtraHostsFile::rewrite(dir, std::string("192.168.64.5"), "web", std::string("192.168.64.1"));
  EXPECT_EQ(readFile(dir / "hosts"), fixedLines +
                                         "10.0.0.5\tdb\n"
                                         "192.168.64.1\thost.docker.internal\n"
                                         "192.168.64.1\tgateway.docker.internal\n"
                                         "192.168.64.5\tweb\n");
  // Without an attachment: no own line and no gateway entries.
  ExtraHostsFile::rewrite(dir, std::nullopt, "web", std::nullopt);
  // The lines from the previous rewrite are gone, so the file is replaced and not appended to.
  EXPECT_EQ(readFile(dir / "hosts"), fixedLines + "10.0.0.5\tdb\n");

  const std::map<std::string, std::string> labels{{ExtraHostsFile::label, created.labelValue}};
  EXPECT_EQ(ExtraHostsFile::directory(labels, root.path()), dir);
  ExtraHostsFile::remove(labels, root.path());
  EXPECT_FALSE(fs::exists(dir));
  ExtraHostsFile::remove(labels, root.path());  // nothing left: still no error
}

TEST(ExtraHostsFile, LabelsThatAreNoPlainNameNameNoDirectory) {
  TempDir root;
  fs::create_directories(root.path() / "inner");
  // Sits beside "inner", so "../victim" taken relative to "inner" would reach it; it has to
  // survive the removals below.
  const auto victim = root.path() / "victim";
  fs::create_directories(victim);
  for (const char* value : {"", ".", "..", "../victim", "a/b", "/abs"}) {
    std::map<std::string, std::string> labels{{ExtraHostsFile::label, value}};
    EXPECT_FALSE(ExtraHostsFile::directory(labels, root.path() / "inner")) << value;
    // Must do nothing for such a label; joining it to the root could delete a directory outside,
    // or the root itself.
    ExtraHostsFile::remove(labels, root.path() / "inner");
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(root.path() / "inner"));
  EXPECT_FALSE(ExtraHostsFile::directory({}, root.path()));
}

TEST(ExtraHostsFile, FailedCreateRemovesItsDirectory) {
  TempDir root;
  const auto file = root.path() / "not-a-directory";
  std::ofstream(file) << "x";
  // The root is a regular file, so no directory can be made beneath it and create has to throw.
  EXPECT_ANY_THROW(ExtraHostsFile::create({}, "web", file));
  // The clean-up after the failure must not touch the root it was given.
  EXPECT_TRUE(fs::is_regular_file(file));
}
