/*
 * Checks how a container's hosts file is rewritten from the container's network state. A test
 * creates the file with ExtraHostsFile::create under a temporary root, puts the returned label
 * value on a snapshot, adds the snapshot to a fake host and runs refresh on that host's
 * containers. The label value doubles as the directory name below the root, so it is the link from
 * container to file. The snapshot has to be added before refresh runs, because an id the host does
 * not know ends in a HostError.
 */
#include "Utilities/Bridge/ExtraHostsFile.hpp"

#include "BridgeTestSupport.hpp"

#include <gtest/gtest.h>
#include <hostservice/fake/FakeHost.hpp>

#include <fstream>

using namespace bridge_test;
using keelbridge::ExtraHostsFile;

namespace {

hostservice::ContainerSnapshot snapshot(const std::string& id, std::map<std::string, std::string> labels) {
  hostservice::ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.labels = std::move(labels);
  s.status = hostservice::RuntimeStatus::running;
  return s;
}

std::string hostsOf(const std::filesystem::path& root, const std::string& dir) {
  std::ifstream in(root / dir / "hosts");
  std::string text(std::istreambuf_iterator<char>(in), {});
  // The marker is 15 characters long with its newline, so the result begins at the line after it.
  return text.substr(text.find("ip6-allrouters\n") + 15);  // the lines after the six fixed ones
}

}  // namespace

TEST(ExtraHostsRefresh, RewritesWithTheFirstAttachment) {
  TempDir root;
  auto host = hostservice::fake::FakeHost::make();
  auto created = ExtraHostsFile::create({"db:10.0.0.5", "gw=host-gateway"}, "web", root.path());
  auto s = snapshot("web", {{ExtraHostsFile::label, created.labelValue}});
  s.configuration.networks.push_back({"default", {"web.local", std::nullopt, std::nullopt, {}}});
  s.networks.push_back({"default", "web.local", "192.168.64.7/24", "192.168.64.1", std::nullopt, std::nullopt});
  host->addContainer(s);
  auto containers = host->containers();
  runAwaitable(ExtraHostsFile::refresh(*containers, "web", root.path()));
  // The given entries keep their order and the container's own line comes last.
  EXPECT_EQ(hostsOf(root.path(), created.labelValue), "10.0.0.5\tdb\n192.168.64.1\tgw\n192.168.64.7\tweb.local\n");
}

TEST(ExtraHostsRefresh, WithoutNetworksTheHostNameIsTheIdAndThereIsNoOwnLine) {
  TempDir root;
  auto host = hostservice::fake::FakeHost::make();
  auto created = ExtraHostsFile::create({"gw=host-gateway"}, "solo", root.path());
  host->addContainer(snapshot("solo", {{ExtraHostsFile::label, created.labelValue}}));
  host->addContainer(snapshot("plain", {}));
  auto containers = host->containers();
  runAwaitable(ExtraHostsFile::refresh(*containers, "solo", root.path()));
  // With no attachment and no network to ask, host-gateway has no address, so the gw entry is left
  // out instead of being written without one.
  EXPECT_EQ(hostsOf(root.path(), created.labelValue), "");
  runAwaitable(ExtraHostsFile::refresh(*containers, "plain", root.path()));  // no label: nothing to do
  EXPECT_THROW(runAwaitable(ExtraHostsFile::refresh(*containers, "missing", root.path())), hostservice::HostError);
}

TEST(ExtraHostsRefresh, MissingEntriesFileFailsTheRefresh) {
  TempDir root;
  auto host = hostservice::fake::FakeHost::make();
  // The label names a directory that exists, but create never ran for it, so there are no entries
  // to rebuild the file from.
  std::filesystem::create_directories(root.path() / "d1");
  host->addContainer(snapshot("c", {{ExtraHostsFile::label, "d1"}}));
  auto containers = host->containers();
  EXPECT_ANY_THROW(runAwaitable(ExtraHostsFile::refresh(*containers, "c", root.path())));
}

TEST(ExtraHostsRefresh, WithoutAttachmentTheNetworkGivesTheGateway) {
  TempDir root;
  auto host = hostservice::fake::FakeHost::make();
  auto created = ExtraHostsFile::create({"gw=host-gateway"}, "web", root.path());
  auto s = snapshot("web", {{ExtraHostsFile::label, created.labelValue}});
  // The network is named in the configuration alone; s.networks stays empty, so the gateway can't
  // come from an attachment.
  s.configuration.networks.push_back({"default", {"web.local", std::nullopt, std::nullopt, {}}});
  host->addContainer(s);
  auto containers = host->containers();
  auto networks = host->networks();
  auto gateway = runAwaitable(networks->get("default")).status.ipv4Gateway;
  ASSERT_FALSE(gateway.empty());
  runAwaitable(ExtraHostsFile::refresh(*containers, networks.get(), "web", root.path()));
  EXPECT_EQ(hostsOf(root.path(), created.labelValue), gateway + "\tgw\n");
  // A failed network lookup must reach the caller and not be taken for a missing gateway, which
  // would quietly drop the gw line.
  host->inject("network.get", {hostservice::HostError(hostservice::ErrorCode::notFound, "no network"), false, {}, 1});
  EXPECT_THROW(runAwaitable(ExtraHostsFile::refresh(*containers, networks.get(), "web", root.path())),
               hostservice::HostError);
}
