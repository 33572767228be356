// What individual records add to the common coding rules: their key tables, null-writing
// image records, lenient empty objects, label values, health-check merging and endpoint
// addresses.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "Models/Models.hpp"

using namespace Models;

namespace {

// Collects only the names at the top level of the text; members of nested objects are not visited.
// Text that does not parse makes Json::parse throw, which fails the calling test.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  Json tree = Json::parse(text);
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  return keys;
}

// Turns a failed decode into values a test can compare. The path is written only when a
// DecodingError is caught, so after a successful decode the caller's string keeps its old content.
// Exceptions of other types are not caught here and fail the test by themselves.
template <class T>
DecodingError::Kind failure(std::string_view text, std::string* path = nullptr) {
  try {
    decode<T>(text);
  } catch (const DecodingError& e) {
    if (path) *path = e.keyPath();
    return e.kind();
  }
  // Reached only when decode returned without throwing. ADD_FAILURE marks the test as failed but
  // lets the function go on, so the value returned next is only a filler. It may even equal the
  // expected kind; the recorded failure is what counts.
  ADD_FAILURE() << "decoded: " << text;
  return DecodingError::Kind::invalidJson;
}

// A summary with its optionals absent and its lists and maps empty. Encoding it shows which keys
// are written even when there is nothing to say (Names, Ports, Labels, Mounts) and which vanish
// (SizeRw, SizeRootFs, ImageManifestDescriptor).
RESTContainerSummary bareSummary() {
  return RESTContainerSummary{
      .Id = "c1", .Names = {}, .Image = "busybox", .ImageID = "sha256:1", .ImageManifestDescriptor = std::nullopt,
      .Command = "sh", .Created = 1700000000, .Ports = {}, .SizeRw = std::nullopt, .SizeRootFs = std::nullopt,
      .Labels = {}, .State = "running", .Status = "Up", .HostConfig = {"default", std::nullopt},
      .NetworkSettings = {std::nullopt}, .Mounts = {}, .Platform = "linux/arm64"};
}

}  // namespace

// Compares whole texts, so each row pins the key order and the presence of each key as well as the
// values. Reordering a record's key table breaks its row even though the JSON would mean the same.
TEST(ModelsRecords, EncodingTables) {
  // The values are positional, so they follow the declaration order of the struct: 0 is Pid and
  // 137 is ExitCode. The closing nullopt leaves no key in the expected text.
  ContainerState state{"exited", false, false, false, false, false, 0, 137, "", "", "", std::nullopt};
  // Labels and Options are present but empty and must come out as {}, while the two absent
  // optionals leave no key. The -1 values in UsageData are written as they are, not treated as
  // unset.
  Volume serviceVolume{"v", "local", "/vols/v", "2025-03-01T12:00:00Z", std::nullopt, StringMap{}, "local",
                       std::nullopt, StringMap{}, VolumeUsageData{-1, -1}};
  // Its empty CreatedAt separates the two encodings below: Volume drops the key, while
  // VolumeInfo::from keeps it as "". It also has no Labels, which neither text shows, and a
  // ClusterVolume that only the Volume text carries.
  Volume noCreated{"v", "local", "", std::nullopt, std::nullopt, std::nullopt, "local", EmptyObject{}, {}, std::nullopt};
  // The four nullopt members leave no key, whereas the empty Options and Labels maps are still
  // written as {}.
  RESTNetworkSummary network{"n", "n", "2025-01-01T00:00:00Z", "local", "nat", true, false, false, false, false,
                             NetworkIPAM{"default", {}}, {}, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  // The memory size 17179869184 is 2^34, so a 32-bit step anywhere in the encoding would change it
  // to 0 and break the row.
  SystemInfo info{1, 1, 0, 0, 2, "/root", false, "6.1", std::nullopt, "linux", "aarch64", 8, 17179869184,
                  std::nullopt, std::nullopt, std::nullopt, "host", std::nullopt, true, "1.0", "", "t", {}};
  RESTBuildCache cache{"id1", std::vector<std::string>{}, "regular", "", false, true, 0, "c", std::nullopt, 0};

  // The left side is encoded while the array is being built. The right side may be a string_view
  // because it points at string literals, which live as long as the program; a view of a temporary
  // std::string would dangle by the time the loop runs.
  const std::pair<std::string, std::string_view> cases[] = {
      // Replies.
      {encode(RESTContainerCreate{"abc", {}}), R"({"Id":"abc","Warnings":[]})"},
      {encode(RESTContainerWait{-1, std::nullopt}), R"({"StatusCode":-1})"},
      {encode(RESTContainerWait{137, ContainerWaitExitError{}}), R"({"StatusCode":137,"Error":{}})"},
      {encode(RESTContainerWait{0, ContainerWaitExitError{"boom"}}), R"({"StatusCode":0,"Error":{"Message":"boom"}})"},
      {encode(RESTNetworkCreate{"n", ""}), R"({"Id":"n","Warning":""})"},
      {encode(AuthResponse{"Login Succeeded", std::nullopt}), R"({"Status":"Login Succeeded"})"},
      {encode(AuthResponse{"Login Succeeded", "tok"}), R"({"Status":"Login Succeeded","IdentityToken":"tok"})"},
      // Container answers: absent optionals left out, empty values written.
      {encode(bareSummary()),
       R"({"Id":"c1","Names":[],"Image":"busybox","ImageID":"sha256:1","Command":"sh","Created":1700000000,"Ports":[],)"
       R"("Labels":{},"State":"running","Status":"Up","HostConfig":{"NetworkMode":"default"},"NetworkSettings":{},)"
       R"("Mounts":[],"Platform":"linux/arm64"})"},
      {encode(state),
       R"({"Status":"exited","Running":false,"Paused":false,"Restarting":false,"OOMKilled":false,"Dead":false,)"
       R"("Pid":0,"ExitCode":137,"Error":"","StartedAt":"","FinishedAt":""})"},
      {encode(ContainerHealth{"starting", 0, {}}), R"({"Status":"starting","FailingStreak":0,"Log":[]})"},
      {encode(ContainerPort{std::nullopt, 80, std::nullopt, "tcp"}), R"({"PrivatePort":80,"Type":"tcp"})"},
      {encode(ContainerMountPoint{"bind", std::nullopt, "/h", "/c", std::nullopt, "rw", true, ""}),
       R"({"Type":"bind","Source":"/h","Destination":"/c","Mode":"rw","RW":true,"Propagation":""})"},
      {encode(ContainerDriverData{"overlay", {}}), R"({"Name":"overlay","Data":{}})"},
      {encode(ContainerNetworkSummary{std::map<std::string, ContainerEndpointSettings>{}}), R"({"Networks":{}})"},
      {encode(HostConfig::forInspect(RestartPolicy{"no", std::nullopt}, std::nullopt)),
       R"({"RestartPolicy":{"Name":"no"}})"},
      {encode(HostConfig::forInspect(RestartPolicy{"always", std::nullopt}, PortBindings{{"80/tcp", {}}})),
       R"({"PortBindings":{"80/tcp":[]},"RestartPolicy":{"Name":"always"}})"},
      {encode(ContainerConfig{.Image = "busybox"}), R"({"Image":"busybox"})"},
      {encode(HealthcheckConfig{}), "{}"},
      {encode(ImageOCIDescriptor{"m", "sha256:0", 0, std::nullopt, std::nullopt, std::nullopt}),
       R"({"mediaType":"m","digest":"sha256:0","size":0})"},
      // Volumes: Volume order, alphabetical VolumeInfo, cluster member as {}.
      {encode(serviceVolume),
       R"({"Name":"v","Driver":"local","Mountpoint":"/vols/v","CreatedAt":"2025-03-01T12:00:00Z","Labels":{},)"
       R"("Scope":"local","Options":{},"UsageData":{"Size":-1,"RefCount":-1}})"},
      {encode(noCreated), R"({"Name":"v","Driver":"local","Mountpoint":"","Scope":"local","ClusterVolume":{},"Options":{}})"},
      {encode(VolumeInfo::from(noCreated)),
       R"({"CreatedAt":"","Driver":"local","Mountpoint":"","Name":"v","Options":{},"Scope":"local"})"},
      {encode(VolumeRequest{}), "{}"},
      // Networks, system, build cache.
      {encode(network),
       R"({"Name":"n","Id":"n","Created":"2025-01-01T00:00:00Z","Scope":"local","Driver":"nat","EnableIPv4":true,)"
       R"("EnableIPv6":false,"Internal":false,"Attachable":false,"Ingress":false,"IPAM":{"Driver":"default","Config":[]},)"
       R"("Options":{},"Labels":{}})"},
      {encode(NetworkContainer{"web", std::nullopt, std::nullopt, "10.0.0.2/24", std::nullopt}),
       R"({"Name":"web","IPv4Address":"10.0.0.2/24"})"},
      {encode(info),
       R"({"Containers":1,"ContainersRunning":1,"ContainersPaused":0,"ContainersStopped":0,"Images":2,)"
       R"("DockerRootDir":"/root","Debug":false,"KernelVersion":"6.1","OSType":"linux","Architecture":"aarch64",)"
       R"("NCPU":8,"MemTotal":17179869184,"Name":"host","ExperimentalBuild":true,"ServerVersion":"1.0",)"
       R"("ProductLicense":"","SystemTime":"t","Warnings":[]})"},
      {encode(VersionInfo{{"keelbridge"}, {{"Engine", "1.0"}}, "1.0", "1.51", "1.32", "abc", "linux", "arm64", "6.1",
                          false, "t"}),
       R"({"Platform":{"Name":"keelbridge"},"Components":[{"Name":"Engine","Version":"1.0"}],"Version":"1.0",)"
       R"("ApiVersion":"1.51","MinAPIVersion":"1.32","GitCommit":"abc","Os":"linux","Arch":"arm64",)"
       R"("KernelVersion":"6.1","Experimental":false,"BuildTime":"t"})"},
      {encode(cache),
       R"({"ID":"id1","Parents":[],"Type":"regular","Description":"","InUse":false,"Shared":true,"Size":0,)"
       R"("CreatedAt":"c","UsageCount":0})"},
      // Image records write null for absent optionals.
      {encode(OCIDescriptor{}),
       R"({"mediaType":null,"digest":null,"size":null,"urls":null,"annotations":null,"data":null,"platform":null,)"
       R"("artifactType":null})"},
      {encode(OCIPlatform{"arm64", "linux", std::nullopt, std::nullopt, std::nullopt}),
       R"({"architecture":"arm64","os":"linux","osVersion":null,"osFeatures":null,"variant":null})"},
      {encode(ImageConfig{.Cmd = std::vector<std::string>{"sh"}}),
       R"({"User":null,"ExposedPorts":null,"Env":null,"Cmd":["sh"],"Healthcheck":null,"ArgsEscaped":null,)"
       R"("Volumes":null,"WorkingDir":null,"Entrypoint":null,"OnBuild":null,"Labels":null,"StopSignal":null,"Shell":null})"},
      {encode(RootFS{"layers", std::nullopt}), R"({"Type":"layers","Layers":null})"},
      {encode(ImageMetadata{}), R"({"LastTagTime":null})"},
      {encode(ImageManifestSummary{.AttestationData = ImageManifestSummary::AttestationManifestData{""}}),
       R"({"ID":null,"Descriptor":null,"Available":null,"Kind":null,"Size":null,"ImageData":null,)"
       R"("AttestationData":{"For":""}})"},
      {encode(ImageManifestSummary::ImageManifestData{std::nullopt, {}, {std::nullopt}}),
       R"({"Platform":null,"Containers":[],"Size":{"Unpacked":null}})"},
      {encode(RESTImageSummary{"i", "", {}, {}, 0, 5, -1, {}, 0, std::nullopt, std::nullopt}),
       R"({"Id":"i","ParentId":"","RepoTags":[],"RepoDigests":[],"Created":0,"Size":5,"SharedSize":-1,"Labels":{},)"
       R"("Containers":0,"Manifests":null,"Descriptor":null})"},
      {encode(RESTImageHistoryResponseItem{"", -86400, "", {}, 4294967296, ""}),
       R"({"Id":"","Created":-86400,"CreatedBy":"","Tags":[],"Size":4294967296,"Comment":""})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The rows have no
  // names, so the two texts printed by the failure are what identifies the record.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Sets four members and leaves the rest at their defaults, then checks that the unset ones are
// still written and can be read back.
TEST(ModelsRecords, ImageInspectWritesAllNineteenKeys) {
  RESTImageInspect image{.Id = "sha256:1", .Architecture = "arm64", .Os = "linux", .Size = 1};
  std::string text = encode(image);
  EXPECT_EQ(keysOf(text).size(), 19u);
  // The text from encode and the text dumped from the toJson tree must agree byte for byte, key
  // order included. A key added to only one of the two routes shows up here.
  EXPECT_EQ(text, dump(toJson(image)));
  auto tree = Json::parse(text);
  for (const char* key : {"Descriptor", "Manifests", "Created", "Config", "Variant", "OsVersion", "GraphDriver",
                          "RootFS", "Metadata"}) {
    // Indexing a mutable tree with an unknown key inserts null, so this loop alone could not tell
    // a null member from a missing one. The count of nineteen, taken from a separate parse of the
    // text, proves that the keys are there.
    EXPECT_TRUE(tree[key].is_null()) << key;
  }
  // RepoTags is a plain list, not an optional, so its empty default is written as [] and not as
  // null.
  EXPECT_EQ(tree["RepoTags"], Json::array());
  // Null and missing optionals read back as absent.
  EXPECT_EQ(decode<RESTImageInspect>(text), image);
  // Works on a copy, because the unchanged tree is needed again for the Parent case. Erasing the
  // key must give the same record as the null it held before.
  Json withoutCreated = tree;
  withoutCreated.erase("Created");
  EXPECT_EQ(fromJson<RESTImageInspect>(withoutCreated), image);
  std::string path;
  // Parent is not optional: the null that Created accepts is an error here, reported as nullValue
  // and not as missingKey because the key itself is present.
  Json noParent = tree;
  noParent["Parent"] = nullptr;
  EXPECT_EQ(failure<RESTImageInspect>(dump(noParent), &path), DecodingError::Kind::nullValue);
  EXPECT_EQ(path, "Parent");
}

// Decoding happens while the table is filled; the loop at the end only compares. Each row
// therefore stores both the expected and the observed kind and path.
TEST(ModelsRecords, DecodingExceptions) {
  // Here kind and path are the expectation, while actual and actualPath are filled in by add. The
  // name is used only to label failures.
  struct Case {
    const char* name;
    DecodingError::Kind kind;
    std::string path;
    std::string actualPath;
    DecodingError::Kind actual;
  };
  std::vector<Case> cases;
  // The record type appears in no parameter, so it cannot be deduced. Callers have to name it
  // through add.operator()<T>(...).
  auto add = [&]<class T>(const char* name, std::string_view text, DecodingError::Kind kind, std::string path) {
    Case c{name, kind, std::move(path), {}, {}};
    // Must run before c is moved into the vector, since failure writes the key path through a
    // pointer into c. If the text decodes after all, actualPath stays empty.
    c.actual = failure<T>(text, &c.actualPath);
    cases.push_back(std::move(c));
  };
  using K = DecodingError::Kind;
  add.operator()<Mount>("mount without Type", R"({"Target":"/t","Source":"/s"})", K::missingKey, "Type");
  // Key names are matched by case, so "target" and "type" count as unknown. Both required members
  // are then missing, and the error names Target, the one that is looked for first.
  add.operator()<Mount>("mount keys in lower case", R"({"target":"/t","type":"bind"})", K::missingKey, "Target");
  add.operator()<Mount>("Source a number", R"({"Target":"/t","Type":"bind","Source":1})", K::typeMismatch, "Source");
  // The number 1 is not accepted as true. The path joins the outer and inner member names with a
  // dot.
  add.operator()<Mount>("NoCopy a number", R"({"Target":"/t","Type":"volume","VolumeOptions":{"NoCopy":1}})",
                        K::typeMismatch, "VolumeOptions.NoCopy");
  add.operator()<Device>("device without permissions", R"({"PathOnHost":"a","PathInContainer":"b"})",
                         K::missingKey, "CgroupPermissions");
  add.operator()<LogConfig>("log config without Type", R"({"Config":{}})", K::missingKey, "Type");
  // Capabilities is a list of lists, so the text "gpu" is wrong as an element, not the outer
  // array. That is why the path ends in the index [0].
  add.operator()<DeviceRequest>("flat capabilities", R"({"Capabilities":["gpu"]})", K::typeMismatch,
                                "Capabilities[0]");
  add.operator()<ContainerConfig>("config without Image", R"({})", K::missingKey, "Image");
  add.operator()<ContainerConfig>("Image a number", R"({"Image":1})", K::typeMismatch, "Image");
  // The empty Image passes, because only its presence and type matter to decoding. The digits in
  // quotes are not converted to a number.
  add.operator()<ContainerConfig>("StopTimeout digits", R"({"Image":"","StopTimeout":"10"})", K::typeMismatch,
                                  "StopTimeout");
  add.operator()<ContainerHealth>("health without Log", R"({"Status":"healthy","FailingStreak":0})", K::missingKey,
                                  "Log");
  add.operator()<ContainerEndpointSettings>("prefix as string", R"({"IPPrefixLen":"24"})", K::typeMismatch,
                                            "IPPrefixLen");
  // Empty texts satisfy the required members before it; what fails is only that Propagation is
  // absent.
  add.operator()<ContainerMountPoint>("mount point without Propagation",
                                      R"({"Type":"bind","Source":"","Destination":"","Mode":"","RW":true})",
                                      K::missingKey, "Propagation");
  add.operator()<ContainerMountPoint>("mount point in lower case",
                                      R"({"type":"bind","source":"","destination":"","mode":"","rw":true,"propagation":""})",
                                      K::missingKey, "Type");
  add.operator()<ContainerPort>("PrivatePort a string", R"({"PrivatePort":"80","Type":"tcp"})", K::typeMismatch,
                                "PrivatePort");
  add.operator()<NetworkIPAM>("IPAM without Config", R"({"Driver":"default"})", K::missingKey, "Config");
  // Compare the row above: a required key that is present with null gives nullValue, and one that
  // is absent gives missingKey.
  add.operator()<NetworkIPAM>("IPAM Config null", R"({"Driver":"default","Config":null})", K::nullValue, "Config");
  add.operator()<NetworkConfigReference>("ConfigFrom without Network", R"({})", K::missingKey, "Network");
  // Status maps names to texts, so the path continues with the map's own key: "a" inside Status
  // gives Status.a.
  add.operator()<Volume>("Volume Status value a number",
                         R"({"Name":"v","Driver":"d","Mountpoint":"","Scope":"local","Options":{},"Status":{"a":1}})",
                         K::typeMismatch, "Status.a");
  // Options is required for a volume although an empty map is enough. Labels is also absent from
  // this text, yet it is not what the error names.
  add.operator()<Volume>("Volume without Options", R"({"Name":"v","Driver":"d","Mountpoint":"","Scope":"local"})",
                         K::missingKey, "Options");
  add.operator()<VolumeRequest>("Labels not strings", R"({"Labels":{"a":true}})", K::typeMismatch, "Labels.a");
  add.operator()<AuthConfig>("password a number", R"({"username":"u","password":1})", K::typeMismatch, "password");
  add.operator()<AuthResponse>("response without Status", R"({"IdentityToken":"t"})", K::missingKey, "Status");
  add.operator()<RESTBuildCache>(
      "cache with type in lower case",
      R"({"ID":"i","type":"regular","Description":"","InUse":false,"Shared":false,"Size":0,"CreatedAt":"","UsageCount":0})",
      K::missingKey, "Type");
  // The same text as a valid cache entry except for InUse. The number 0 is not read as false.
  add.operator()<RESTBuildCache>(
      "InUse as 0",
      R"({"ID":"i","Type":"regular","Description":"","InUse":0,"Shared":false,"Size":0,"CreatedAt":"","UsageCount":0})",
      K::typeMismatch, "InUse");
  add.operator()<ImageOCIDescriptor>("descriptor without size", R"({"mediaType":"m","digest":"d"})", K::missingKey,
                                     "size");
  // The platform itself is optional, but once it is given its os is required, and the error
  // carries the path from the outer record.
  add.operator()<ImageOCIDescriptor>("platform without os",
                                     R"({"mediaType":"m","digest":"d","size":1,"platform":{"architecture":"arm64"}})",
                                     K::missingKey, "platform.os");
  add.operator()<RootFS>("rootfsType as key", R"({"rootfsType":"layers"})", K::missingKey, "Type");
  add.operator()<DriverData>("driver data without Data", R"({"Name":"x"})", K::missingKey, "Data");
  add.operator()<ImageManifestSummary::ImageManifestData>("manifest data without Containers", R"({"Size":{}})",
                                                           K::missingKey, "Containers");
  add.operator()<RESTImageHistoryResponseItem>(
      "history with Tags null", R"({"Id":"","Created":0,"CreatedBy":"","Tags":null,"Size":0,"Comment":""})",
      K::nullValue, "Tags");
  add.operator()<RESTImageSummary>(
      "summary without Labels",
      R"({"Id":"","ParentId":"","RepoTags":[],"RepoDigests":[],"Created":0,"Size":0,"SharedSize":0,"Containers":0})",
      K::missingKey, "Labels");
  add.operator()<RESTContainerWait>("wait without StatusCode", R"({"Error":null})", K::missingKey, "StatusCode");
  add.operator()<RESTContainerCreate>("create reply without Warnings", R"({"Id":"x"})", K::missingKey, "Warnings");
  add.operator()<RESTNetworkSummary>(
      "network without IPAM",
      R"({"Name":"n","Id":"n","Created":"","Scope":"","Driver":"","EnableIPv4":true,"EnableIPv6":false,)"
      R"("Internal":false,"Attachable":false,"Ingress":false,"Options":{},"Labels":{}})",
      K::missingKey, "IPAM");
  // An error inside a list element carries its zero-based index, so the first component without a
  // version gives Components[0].Version.
  add.operator()<VersionInfo>(
      "component without Version",
      R"({"Platform":{"Name":"p"},"Components":[{"Name":"Engine"}],"Version":"","ApiVersion":"","MinAPIVersion":"",)"
      R"("GitCommit":"","Os":"","Arch":"","KernelVersion":"","Experimental":false,"BuildTime":""})",
      K::missingKey, "Components[0].Version");
  // The counters are unsigned. A value of -1 is a whole number of the wrong range, so it is
  // outOfRange and not typeMismatch, and it must not wrap to a huge count.
  add.operator()<RESTContainerStats::NetworkStats>("negative counter",
                                                   R"({"rx_bytes":-1,"rx_packets":0,"rx_errors":0,"rx_dropped":0,)"
                                                   R"("tx_bytes":0,"tx_packets":0,"tx_errors":0,"tx_dropped":0})",
                                                   K::outOfRange, "rx_bytes");
  for (const auto& c : cases) {
    // Adds the row's name to failures reported in this iteration. Without it the output would show
    // two kinds or paths but not the record they belong to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.kind);
    EXPECT_EQ(c.actualPath, c.path);
  }
}

TEST(ModelsRecords, LenientAndDefaultedMembers) {
  // Mount: a missing or null Source reads as "" and is always written.
  for (const char* text : {R"({"Target":"/t","Type":"tmpfs"})", R"({"Target":"/t","Type":"tmpfs","Source":null,"source":"x"})"}) {
    // The second text also holds a lower-case "source" with the value "x". It must be ignored,
    // otherwise the null Source would be replaced by it.
    Mount m = decode<Mount>(text);
    EXPECT_EQ(m.Source, "");
    EXPECT_EQ(encode(m), R"({"Target":"/t","Source":"","Type":"tmpfs"})");
  }
  // The size is 2^32, one more than an unsigned 32-bit number can hold, so a narrower member would
  // yield 0.
  EXPECT_EQ(decode<Mount>(R"({"Target":"/t","Type":"tmpfs","TmpfsOptions":{"SizeBytes":4294967296}})")
                .TmpfsOptions->SizeBytes,
            4294967296);
  // Nested options survive a round trip, and only the members that were given are written. The
  // missing Source still appears as "" between Target and Type.
  Mount volume = decode<Mount>(
      R"({"Target":"/v","Type":"volume","VolumeOptions":{"NoCopy":true,"DriverConfig":{"Name":"local"}}})");
  EXPECT_EQ(encode(volume),
            R"({"Target":"/v","Source":"","Type":"volume","VolumeOptions":{"NoCopy":true,"DriverConfig":{"Name":"local"}}})");

  // EmptyObject: any value in a presence-only map; a null member is absent, anything else present.
  auto config = decode<ContainerConfig>(
      R"({"Image":"i","ExposedPorts":{"1/tcp":{},"2/tcp":null,"3/tcp":true,"4/tcp":{"a":1}},"Volumes":{"/d":[]}})");
  // Four different values ({}, null, true and an object with content) all come back as {}, since
  // only the key carries meaning. Image also moves behind ExposedPorts, because the output follows
  // the key table and not the order of the input.
  EXPECT_EQ(encode(config), R"({"ExposedPorts":{"1/tcp":{},"2/tcp":{},"3/tcp":{},"4/tcp":{}},"Image":"i","Volumes":{"/d":{}}})");
  // Once the values are reduced to {}, another pass through the tree changes nothing.
  EXPECT_EQ(fromJson<ContainerConfig>(Json::parse(encode(config))), config);
  const char* vol = R"({"Name":"v","Driver":"d","Mountpoint":"","Scope":"local","Options":{},"ClusterVolume":%s})";
  // Puts a raw JSON value into the template and tells whether the member counts as present. The
  // template takes fewer than 100 of the 256 bytes; snprintf would cut a value too long for the
  // rest, and the text would then no longer parse.
  auto withCluster = [&](const char* value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, vol, value);
    return decode<Volume>(buf).ClusterVolume.has_value();
  };
  // As a member null means absent, unlike the null for "2/tcp" in the map above, where the key
  // alone makes the entry present.
  EXPECT_FALSE(withCluster("null"));
  EXPECT_TRUE(withCluster("[1]"));
  EXPECT_TRUE(withCluster("\"x\""));
  // The content of the object is not kept: Group is lost and just {} is written back. Callers can
  // learn that a cluster spec was sent, but not what it said.
  EXPECT_EQ(encode(decode<VolumeRequest>(R"({"ClusterVolumeSpec":{"Group":"g"}})")), R"({"ClusterVolumeSpec":{}})");
  EXPECT_EQ(encode(decode<VolumeRequest>(R"({"ClusterVolumeSpec":null})")), "{}");

  // Credentials: lower-case keys only.
  auto auth = decode<AuthConfig>(R"({"username":"u","password":"p","serveraddress":"r:5000"})");
  // The third member is the email, which the text does not give; it stays absent instead of
  // becoming an empty text.
  EXPECT_EQ(auth, (AuthConfig{"u", "p", std::nullopt, "r:5000"}));
  // Capitalised keys are unknown keys, so they are skipped without an error and the result equals
  // a default record. A wrongly cased request therefore looks like one without credentials.
  EXPECT_EQ(decode<AuthConfig>(R"({"Username":"u","Password":"p","Email":"e","ServerAddress":"r"})"), AuthConfig{});

  // Descriptor platform: the dotted key is not osVersion.
  auto descriptor = decode<ImageOCIDescriptor>(
      R"({"mediaType":"m","digest":"d","size":0,"platform":{"architecture":"a","os":"linux","os.version":"1"}})");
  // The "os.version" key is ignored like other unknown keys, and osVersion stays absent although a
  // version was sent.
  EXPECT_FALSE(descriptor.platform->osVersion);
  EXPECT_FALSE(decode<ImageOCIDescriptor>(R"({"mediaType":"m","digest":"d","size":0,"platform":null})").platform);

  // Endpoint: nulls become absent, empty texts and zeros stay.
  auto endpoint = decode<ContainerEndpointSettings>(
      R"({"IPAMConfig":null,"Links":null,"Aliases":null,"DriverOpts":null,"NetworkID":"","IPPrefixLen":0,)"
      R"("GlobalIPv6PrefixLen":0,"MacAddress":"","DNSNames":["x"]})");
  // The four nulls leave no key, while "" and 0 are kept as real values. DNSNames is accepted in
  // the input but does not appear in the output.
  EXPECT_EQ(encode(endpoint), R"({"NetworkID":"","IPPrefixLen":0,"GlobalIPv6PrefixLen":0,"MacAddress":""})");
}

TEST(ModelsRecords, LogConfigLabel) {
  // An absent label means that nothing is to be stored for the container, which differs from a
  // label holding an empty object.
  struct Case {
    std::optional<LogConfig> given;
    std::optional<std::string> label;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {LogConfig{"", StringMap{}}, std::nullopt},
      {LogConfig{"json-file", std::nullopt}, std::nullopt},
      {LogConfig{"", StringMap{{"max-file", "3"}}}, R"({"Type":"json-file","Config":{"max-file":"3"}})"},
      {LogConfig{"none", std::nullopt}, R"({"Type":"none","Config":{}})"},
      {LogConfig{"syslog", StringMap{{"tag", "x"}}}, R"({"Type":"syslog","Config":{"tag":"x"}})"},
  };
  for (const auto& c : cases) {
    // The default driver without options needs no label, whether it is named, left empty or not
    // given. Options make a label necessary, and an empty Type is then written as json-file. Other
    // drivers always get one, with a missing Config written as {}, as the "none" row shows.
    auto label = logConfigLabelValue(c.given);
    EXPECT_EQ(label, c.label) << (c.given ? c.given->Type : "<none>");
    // Applies only to rows that produce a label: reading it back and encoding it again must give
    // the same text, so nothing is lost between storing and inspecting.
    if (label) EXPECT_EQ(encode(logConfigOf({{"keelbridge.log-config", *label}})), *label);
  }
  // What a reader gets whenever the label gives no usable driver: no label at all, JSON that
  // breaks off, or an empty Type. These cases fall back without throwing.
  const LogConfig defaultConfig{"json-file", StringMap{}};
  EXPECT_EQ(logConfigOf({}), defaultConfig);
  EXPECT_EQ(logConfigOf({{"keelbridge.log-config", "{"}}), defaultConfig);
  EXPECT_EQ(logConfigOf({{"keelbridge.log-config", R"({"Type":""})"}}), defaultConfig);
}

TEST(ModelsRecords, LabelValues) {
  EXPECT_EQ(restartPolicyLabelValue(std::nullopt), std::nullopt);
  EXPECT_EQ(restartPolicyLabelValue(RestartPolicy{"", std::nullopt}), std::nullopt);
  // The policy "no" yields no label even with a retry count, so the 3 is dropped. It reads the
  // same as giving no policy.
  EXPECT_EQ(restartPolicyLabelValue(RestartPolicy{"no", 3}), std::nullopt);
  EXPECT_EQ(restartPolicyLabelValue(RestartPolicy{"always", std::nullopt}), R"({"Name":"always"})");
  EXPECT_EQ(restartPolicyLabelValue(RestartPolicy{"on-failure", 3}), R"({"Name":"on-failure","MaximumRetryCount":3})");
  EXPECT_EQ(restartPolicyFromLabel(R"({"Name":"on-failure","MaximumRetryCount":3})"), (RestartPolicy{"on-failure", 3}));

  // Three shapes that must stay distinct: a binding without a host address, a list whose second
  // binding has no members set, and a port with no bindings at all.
  PortBindings bindings{
      {"80/tcp", {PortBinding{std::nullopt, "8080"}}},
      {"443/tcp", {PortBinding{"127.0.0.1", "8443"}, PortBinding{}}},
      {"53/udp", {}},
  };
  auto label = portBindingsLabelValue(bindings);
  // Ports are sorted as text, so 443/tcp comes before 53/udp and 80/tcp because '4' < '5' < '8'.
  // The unset binding is kept as {} and the empty list as [].
  EXPECT_EQ(label, R"({"443/tcp":[{"HostIp":"127.0.0.1","HostPort":"8443"},{}],"53/udp":[],"80/tcp":[{"HostPort":"8080"}]})");
  EXPECT_EQ(portBindingsFromLabel(*label), bindings);
  // A map that is present but empty still gives a label, "{}"; only an absent map gives none.
  EXPECT_EQ(portBindingsLabelValue(PortBindings{}), "{}");
  EXPECT_EQ(portBindingsLabelValue(std::nullopt), std::nullopt);

  // Only Test, Interval and Retries are set. The three absent members must leave no key in the
  // label and still be absent after it is read back.
  HealthcheckConfig check{std::vector<std::string>{"CMD-SHELL", "true"}, 1000000000, std::nullopt, 3, std::nullopt,
                          std::nullopt};
  EXPECT_EQ(healthcheckLabelValue(check), R"({"Test":["CMD-SHELL","true"],"Interval":1000000000,"Retries":3})");
  EXPECT_EQ(healthcheckFromLabel(*healthcheckLabelValue(check)), check);
  EXPECT_EQ(healthcheckLabelValue(std::nullopt), std::nullopt);
}

TEST(ModelsRecords, HealthcheckMerge) {
  using V = std::vector<std::string>;
  HealthcheckConfig image{V{"CMD-SHELL", "curl -f localhost"}, 30, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // An empty test and a zero interval count as "not set" in a merge, so both are open to the
  // image's values. Retries is set and has to win.
  HealthcheckConfig request{V{}, 0, std::nullopt, 3, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    // An absent config is not the same as one without members: when one side is absent, the other
    // is returned as it stands.
    std::optional<HealthcheckConfig> request, image, expected;
  };
  // Each member is taken from the request unless it is absent, empty or zero, and then from the
  // image. In the first row Interval 0 becomes 30 and Retries stays 3. In the second the image has
  // no Interval either, so the result is absent and not 0. Without an image the request keeps its
  // 0, because nothing is merged.
  const Case cases[] = {
      {"image fills empty test and zero interval", request, image,
       HealthcheckConfig{image.Test, 30, std::nullopt, 3, std::nullopt, std::nullopt}},
      {"zero without image value stays absent", HealthcheckConfig{.Interval = 0},
       HealthcheckConfig{.Timeout = 5}, HealthcheckConfig{.Timeout = 5}},
      {"request alone comes back unchanged", request, std::nullopt, request},
      {"image alone comes back unchanged", std::nullopt, image, image},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"NONE beats the image test", HealthcheckConfig{.Test = V{"NONE"}}, image,
       HealthcheckConfig{.Test = V{"NONE"}, .Interval = 30}},
      {"negative request value is taken", HealthcheckConfig{.Interval = -1}, image,
       HealthcheckConfig{.Test = image.Test, .Interval = -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request comes first. Swapping the arguments would let the image's values override what
    // the client asked for.
    EXPECT_EQ(HealthcheckConfig::merged(c.request, c.image), c.expected);
  }
}

TEST(ModelsRecords, LiveEndpointAddresses) {
  // The braces give every member its default, so the first encoding has no IPv6 keys until an
  // address is assigned further down.
  hostservice::Attachment attachment{};
  attachment.network = "default";
  attachment.ipv4Address = "192.168.64.3/24";
  attachment.ipv4Gateway = "192.168.64.1";
  attachment.macAddress = "aa:bb:cc:dd:ee:ff";
  EXPECT_EQ(encode(ContainerEndpointSettings::live(attachment)),
            R"({"NetworkID":"default","Gateway":"192.168.64.1","IPAddress":"192.168.64.3","IPPrefixLen":24})");
  attachment.ipv6Address = "fd00:0:0:0:0:0:0:3/64";
  // A prefix length of 0 is a real value and must be written, not mistaken for a missing one. The
  // IPv6 address is shortened from its full form to fd00::3.
  attachment.ipv4Address = "10.0.0.2/0";
  EXPECT_EQ(encode(ContainerEndpointSettings::live(attachment)),
            R"({"NetworkID":"default","Gateway":"192.168.64.1","IPAddress":"10.0.0.2","IPPrefixLen":0,)"
            R"("GlobalIPv6Address":"fd00::3","GlobalIPv6PrefixLen":64})");
  // The part after % stays with the address while the prefix length is cut off. The address itself
  // is rewritten in lower case.
  attachment.ipv6Address = "FE80::1%en0/64";
  EXPECT_EQ(ContainerEndpointSettings::live(attachment).GlobalIPv6Address, "fe80::1%en0");
}

// Works on the 16 address bytes, so differences in how the input is spelled are gone before
// formatting and only the output rules are tested.
TEST(ModelsRecords, IPv6TextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fd00:0000:0000:0000:0000:0000:0000:0003", "fd00::3"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:192.168.0.1", "::ffff:c0a8:1"},  // no dotted tail
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},  // the longer run wins
  };
  for (const auto& [in, expected] : cases) {
    std::array<std::uint8_t, 16> bytes{};
    // inet_pton returns 1 only for a valid address. The check is an ASSERT because after a failure
    // the bytes do not hold the row's address and comparing them would mislead.
    ASSERT_EQ(inet_pton(AF_INET6, in, bytes.data()), 1) << in;
    EXPECT_EQ(formatIPv6(bytes), expected) << in;
  }
}

TEST(ModelsRecords, StatsSample) {
  using S = RESTContainerStats;
  S::CPUStats cpu{{1, 0, 0}, 0, -1, {0, 0, 0}};
  // The same CPU block serves as current and previous sample, so it appears twice in the text. The
  // nullopt stands for networks, which is left out, while the memory, block and process blocks are
  // written as {} because they are plain members.
  S sample{"id", "/web", "r", "p", cpu, cpu, {}, std::nullopt, {}, {}};
  EXPECT_EQ(encode(sample),
            R"({"id":"id","name":"/web","read":"r","preread":"p",)"
            R"("cpu_stats":{"cpu_usage":{"total_usage":1,"usage_in_kernelmode":0,"usage_in_usermode":0},)"
            R"("system_cpu_usage":0,"online_cpus":-1,"throttling_data":{"throttled_periods":0,"throttled_time":0,)"
            R"("throttling_periods":0}},"precpu_stats":{"cpu_usage":{"total_usage":1,"usage_in_kernelmode":0,)"
            R"("usage_in_usermode":0},"system_cpu_usage":0,"online_cpus":-1,"throttling_data":{"throttled_periods":0,)"
            R"("throttled_time":0,"throttling_periods":0}},"memory_stats":{},"blkio_stats":{},"pids_stats":{}})");
  // Makes the map present but empty. It must now appear as "networks":{}, where the absent one
  // left no key.
  sample.networks.emplace();
  sample.blkio_stats.io_service_bytes_recursive.emplace();
  // The largest 64-bit value. Passing it through a double would round it to 18446744073709551616,
  // and a signed type would turn it into -1.
  sample.memory_stats.usage = UINT64_MAX;
  std::string text = encode(sample);
  EXPECT_NE(text.find(R"("memory_stats":{"usage":18446744073709551615})"), std::string::npos);
  EXPECT_NE(text.find(R"("networks":{})"), std::string::npos);
  EXPECT_NE(text.find(R"("blkio_stats":{"io_service_bytes_recursive":[]})"), std::string::npos);
  EXPECT_EQ(decode<S>(text), sample);

  using namespace std::chrono;
  auto t = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(S::iso8601(t), "2026-01-02T03:04:05.000Z");
  // The time is cut to whole milliseconds, not rounded: 678 ms plus 999 µs stays at .678 and does
  // not become .679.
  EXPECT_EQ(S::iso8601(t + milliseconds{678} + microseconds{999}), "2026-01-02T03:04:05.678Z");
  // This time lies before 1970, so its count since the epoch is negative. Day and milliseconds
  // have to be rounded down, since rounding towards zero would land on the wrong day.
  EXPECT_EQ(S::iso8601(sys_days{year{1969} / 12 / 31} + milliseconds{1}), "1969-12-31T00:00:00.001Z");
}
