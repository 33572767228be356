/*
 * Exercises ClientVolumeService against an in-memory fake host, covering inspect, list, create and
 * the filters. Volumes are either written straight into the host's table by addVolume or made
 * through the service, and results are compared as client-facing records or as the host's stored
 * state. Label keys are the thread through these tests: reads turn normalised keys back into the
 * client's own, while create hands labels on as it received them.
 */
#include "Clients/ClientVolumeService.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

#include "StorageTestSupport.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using keelbridge::ClientVolumeService;
using keelbridge::LabelNormalization;
using storage_test::run;
using ::testing::ElementsAre;

namespace {

class VolumeServiceTest : public ::testing::Test {
 protected:
  // Must be declared before service, which is constructed from it.
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  ClientVolumeService service{host};

  // A volume stored the way the create route stores it: keys normalised, the mapping kept.
  void addVolume(const std::string& name, const LabelNormalization::Labels& clientLabels, const std::string& driver = "local") {
    hostservice::VolumeConfiguration v;
    v.name = name;
    v.driver = driver;
    v.source = "/volumes/" + name + "/volume.img";
    // The 789 ms part is deliberate input: inspect is expected to print whole seconds.
    v.createdDate = hostservice::Timestamp(std::chrono::milliseconds(1714566896789));
    v.labels = LabelNormalization::sanitize(clientLabels);
    // The mapping label is added only when buildMapping returns a value, so a volume without one
    // carries no extra label.
    if (auto mapping = LabelNormalization::buildMapping(clientLabels)) v.labels[LabelNormalization::originalKeysLabel] = *mapping;
    std::lock_guard lock(host->mutex);
    host->volumesByName[name] = v;
  }

  // Returns names in the service's order, so the filter table checks order too.
  std::vector<std::string> names(const std::optional<std::string>& filters) {
    std::vector<std::string> out;
    for (auto& v : run(service.list(filters, storage_test::quietLogger()))) out.push_back(v.Name);
    return out;
  }
};

}  // namespace

TEST_F(VolumeServiceTest, RecordsCarryTheClientsLabelKeysOnEveryRead) {
  addVolume("data", {{"com.example.My_Key", "1"}, {"plain", "x"}});
  auto inspected = run(service.inspect("data"));
  EXPECT_EQ(inspected.Name, "data");
  EXPECT_EQ(inspected.Driver, "local");
  // The mountpoint a client sees is the host's source path, here the volume.img file.
  EXPECT_EQ(inspected.Mountpoint, "/volumes/data/volume.img");
  EXPECT_EQ(inspected.CreatedAt, "2024-05-01T12:34:56Z");
  EXPECT_EQ(inspected.Scope, "local");
  EXPECT_EQ(inspected.Labels, (LabelNormalization::Labels{{"com.example.My_Key", "1"}, {"plain", "x"}}));
  ASSERT_TRUE(inspected.UsageData);
  // Usage is present but both numbers are -1, Docker's marker for figures that are not available.
  EXPECT_EQ(inspected.UsageData->Size, -1);
  EXPECT_EQ(inspected.UsageData->RefCount, -1);
  EXPECT_FALSE(inspected.Status);

  auto listed = run(service.list(std::nullopt, storage_test::quietLogger()));
  ASSERT_EQ(listed.size(), 1u);
  // Comparing whole records keeps list and inspect from drifting apart in any field that equality
  // covers.
  EXPECT_EQ(listed[0], inspected);
}

TEST_F(VolumeServiceTest, CreatePassesLabelsUnchangedAndAnEmptyMapWhenAbsent) {
  Models::RESTVolumeCreate request{};
  request.Name = "fresh";
  request.Driver = "local";
  request.Options = {{"size", "1G"}};
  auto created = run(service.create(request));
  EXPECT_EQ(created.Name, "fresh");
  // The request left Labels unset, and the client still gets an empty map.
  EXPECT_EQ(created.Labels, LabelNormalization::Labels{});
  EXPECT_EQ(created.Options, (LabelNormalization::Labels{{"size", "1G"}}));

  request.Name = "labelled";
  request.Labels = LabelNormalization::Labels{{"Odd_Key", "v"}};
  run(service.create(request));
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->volumesByName["fresh"].labels, LabelNormalization::Labels{});
  // Odd_Key arrives unnormalised, so normalising, and keeping the mapping, has to happen before
  // the service is called.
  EXPECT_EQ(host->volumesByName["labelled"].labels, (LabelNormalization::Labels{{"Odd_Key", "v"}}));
}

TEST_F(VolumeServiceTest, HostErrorsPassThrough) {
  EXPECT_THROW(run(service.inspect("missing")), hostservice::HostError);
  // A single interruption is enough to fail the call: unlike the network service, this one does
  // not retry the list.
  host->inject("volume.list", {.error = hostservice::HostError(hostservice::ErrorCode::interrupted, "gone")});
  EXPECT_THROW(run(service.list(std::nullopt, storage_test::quietLogger())), hostservice::HostError);
}

TEST_F(VolumeServiceTest, ListFilters) {
  addVolume("data", {{"a", "1"}});
  // Stored under a normalised key, yet the label filter below finds it as My_Key, so matching runs
  // on the restored keys.
  addVolume("mydata", {{"a", "2"}, {"My_Key", "z"}});
  addVolume("data-2", {});
  // The one volume with another driver, which lets the driver filter exclude something.
  addVolume("other", {{"b", "1"}}, "nfs");
  // An empty object or blank text means no filter, but null, an array or broken JSON gives an
  // empty list, where the network list would treat broken text as no filter. Name matches any
  // part, driver the whole word. A "label!" entry removes matches: "a=1" drops data but keeps
  // mydata, whose value is 2. Keys combine: name "data" selects three volumes, then "label!" "a"
  // leaves data-2. Dangling has no effect, and a numeric 1 in the map form equals the stored "1".
  struct Case {
    std::optional<std::string> filters;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, {"data", "data-2", "mydata", "other"}},
      {"{}", {"data", "data-2", "mydata", "other"}},
      {" \n\t ", {"data", "data-2", "mydata", "other"}},
      {"null", {}},
      {"[]", {}},
      {"{broken", {}},
      {R"({"name":["data"]})", {"data", "data-2", "mydata"}},
      {R"({"name":{"data-":true}})", {"data-2"}},
      {R"({"name":[]})", {"data", "data-2", "mydata", "other"}},
      {R"({"driver":["local"]})", {"data", "data-2", "mydata"}},
      {R"({"driver":["loc"]})", {}},
      {R"({"label":["a"]})", {"data", "mydata"}},
      {R"({"label":["a=1"]})", {"data"}},
      {R"({"label!":["a=1"]})", {"data-2", "mydata", "other"}},
      {R"({"label!":["a"]})", {"data-2", "other"}},
      {R"({"label":["My_Key"]})", {"mydata"}},
      {R"({"label":{"a":"2"}})", {"mydata"}},        // the map form compares values exactly
      {R"({"label":{"a":1}})", {"data"}},
      {R"({"label":{}})", {"data", "data-2", "mydata", "other"}},
      {R"({"dangling":["true"]})", {"data", "data-2", "mydata", "other"}},
      {R"({"name":["data"],"label!":["a"]})", {"data-2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.filters), c.expected) << c.filters.value_or("<none>");
}
