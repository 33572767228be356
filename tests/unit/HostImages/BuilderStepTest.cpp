// What a Dockerfile's instructions may ask of the builder (every mount option is data, a cache id
// a key of a folder of its own), and the check of a step's bundle before crun runs it: a forged
// configuration that names a bind beyond its build, joins another namespace or drops its
// confinement is refused.

#include <Requests.hpp>
#include <RunMounts.hpp>
#include <StepGuard.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Turns the outcome of the check into text so that a row can compare it: the message of a Refused,
// or an empty string where the Dockerfile is taken. An exception of another type passes through
// and fails the test.
std::string refusal(const std::string& dockerfile) {
  try {
    // The rewritten text is dropped here, since what counts is whether the call throws.
    builderd::checkedDockerfile(dockerfile);
  } catch (const builderd::Refused& e) {
    return e.what();
  }
  return "";
}

// A row pairs mount options with the string the folder name must be made from. An empty id counts
// as none, so "id=,target=/c" and "target=/c" both give the folder of "/c".
TEST(BuilderDockerfile, ACacheIdIsAKeyOfAFolderOfItsOwn) {
  // 5000 characters are far beyond the 255 bytes Linux allows a file name, so this id could not
  // name a folder as it stands.
  const std::string longId(5000, 'a');
  // Each id (or the target, without one) becomes a fixed-length name that climbs nowhere.
  const std::pair<std::string, std::string> rows[] = {
      {"id=..,target=/c", ".."},        {"id=../..,target=/c", "../.."},
      {"id=../../..,target=/c", "../../.."}, {"id=/,target=/c", "/"},
      {"id=,target=/c", "/c"},           {"target=/c", "/c"},
      {"id=" + longId + ",target=/c", longId}};
  for (const auto& [options, key] : rows) {
    // The id is written straight after the type even where the input had none, and the target
    // follows it unchanged. The output therefore holds no trace of the text the Dockerfile gave as
    // id.
    const auto out = builderd::checkedDockerfile("FROM busybox\nRUN --mount=type=cache," + options + " ls /c\n");
    EXPECT_EQ(out, "FROM busybox\nRUN --mount=type=cache,id=" + builderd::cacheFolderName(key) + ",target=/c ls /c\n")
        << options;
    // The name has the same 64 characters for "/" as for the id of 5000 bytes.
    EXPECT_EQ(builderd::cacheFolderName(key).size(), 64u);
  }
  // A constant name would pass the length check above, so two different ids must also give two
  // different folders.
  EXPECT_NE(builderd::cacheFolderName("a"), builderd::cacheFolderName("b"));
}

// An instruction with a cache mount comes back joined on one line, because the rewrite works on
// the joined text. An instruction that needs no rewrite keeps its own line breaks.
TEST(BuilderDockerfile, InstructionsAreReadAsBuildahReadsThem) {
  // Continuation lines (with comments among them), the escape directive, an ONBUILD trigger: the
  // mount is found in each; other lines stay as they were.
  const auto key = builderd::cacheFolderName("../..");
  // The comment between the continued lines disappears with the backslashes, and what is left is a
  // single RUN line with the hashed id.
  EXPECT_EQ(builderd::checkedDockerfile("FROM busybox\nRUN \\\n# a comment\n  --mount=type=cache,id=../..,target=/c \\\n  ls /c\n"),
            "FROM busybox\nRUN --mount=type=cache,id=" + key + ",target=/c ls /c\n");
  // With the directive, the backtick continues a line in place of the backslash. The directive
  // itself must stay first in the output, as it governs how the rest is read.
  EXPECT_EQ(builderd::checkedDockerfile("# escape=`\nFROM busybox\nRUN `\n --mount=type=cache,id=../..,target=/c ls\n"),
            "# escape=`\nFROM busybox\nRUN --mount=type=cache,id=" + key + ",target=/c ls\n");
  EXPECT_EQ(builderd::checkedDockerfile("FROM busybox\nONBUILD RUN --mount=type=cache,id=../..,target=/c ls\n"),
            "FROM busybox\nONBUILD RUN --mount=type=cache,id=" + key + ",target=/c ls\n");
  // No mount here needs a new id, so the text must come back byte for byte: the continued RUN, the
  // comment, the blank line and the missing newline at the end.
  const std::string plain = "FROM busybox AS base\nRUN echo \\\n  hi\nCOPY --from=base /a /b\n# c\n\nRUN ls";
  EXPECT_EQ(builderd::checkedDockerfile(plain), plain);
}

// A row holds one instruction and a piece of the reason it must be refused with. In "a/../../b"
// the first ".." only undoes "a" and the second leaves the context, so a check of the first
// component alone would miss it.
TEST(BuilderDockerfile, WhatTheBuilderDoesNotGiveSafelyIsRefusedWithTheReason) {
  const std::pair<const char*, const char*> rows[] = {
      {"RUN --mount=type=secret,id=x cat /run/secrets/x", "gives a step no secrets"},
      {"RUN --mount=type=ssh ssh-add -l", "gives a step no SSH agent"},
      {"RUN --mount=type=volume,target=/v ls", "no mount of type \"volume\""},
      {"RUN --mount=type=bind,source=../..,target=/x ls", "source climbs"},
      {"RUN --mount=type=bind,source=a/../../b,target=/x ls", "source climbs"},
      {"RUN --mount=type=cache,target=/../../x ls", "target climbs"},
      {"RUN --mount=type=cache,target=/ ls", "is the step's root"},
      {"RUN --mount=type=cache,id=a ls", "names no target"},
      {"RUN --mount=type=bind,from=other,target=/x ls", "from=other names no earlier stage"},
      {"RUN --mount=type=bind,from=1,target=/x ls", "from=1 names no earlier stage"},
      {"RUN --mount=type=cache,target=/c,sharing=everyone ls", "no sharing mode"},
      {"RUN --mount=type=bind,target=/x,bind-propagation=rshared ls", "no mount option \"bind-propagation\""},
      {"RUN --mount=type=bind,id=x,target=/x ls", "only a cache mount takes an id"},
      {"RUN --mount=\"type=cache,target=/c\" ls", "quoted or escaped"},
      {"RUN --mount ls", "gives no options"},
      {"RUN --network=host wget x", "its build's network"},
      {"RUN --security=insecure ls", "runs confined"},
      {"COPY --from=elsewhere /a /b", "--from=elsewhere names no earlier stage"},
      {"ONBUILD RUN --mount=type=bind,from=busybox,target=/x ls", "a trigger's mount"},
  };
  // The instruction follows one unnamed stage, number 0, so "from=1" and "from=other" have nothing
  // to refer to. A line that is taken gives an empty reason, in which no expected piece is found,
  // and the row fails.
  for (const auto& [line, why] : rows)
    EXPECT_NE(refusal(std::string("FROM busybox\n") + line + "\n").find(why), std::string::npos) << line << ": " << refusal(std::string("FROM busybox\n") + line + "\n");
  // What a build may name: its stages by name or number, its base images, its context.
  for (const char* line : {"RUN --mount=type=bind,from=base,source=/etc,target=/x ls",
                           "RUN --mount=type=bind,from=0,target=/x,rw ls", "RUN --mount=type=bind,from=busybox,target=/x ls",
                           "RUN --mount=type=bind,source=sub/dir,target=x,ro ls", "RUN --mount=type=tmpfs,target=/t,size=10m ls",
                           "RUN --mount=type=cache,target=/c,sharing=locked,mode=0755,uid=1000,gid=1000 ls",
                           "RUN --network=none ls", "COPY --from=base /a /b", "COPY --from=0 /a /b"})
    EXPECT_EQ(refusal(std::string("FROM busybox AS base\nFROM busybox\n") + line + "\n"), "") << line;
}

// A bundle buildah would write for a step of the build BUILD, in a folder of the test's own: its
// root, its bundle's files, a context and a cache folder, and a folder of another build's.
class BuilderStepBundle : public ::testing::Test {
 protected:
  // Lays out the folders first, then a policy that points into them, so that config() can describe
  // a step the policy allows.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/builder-step-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    top_ = dir;
    // The bind sources must exist, as the check refuses a path that is not there. The folder
    // "other" is made too but named nowhere in the policy, so it stands for a place outside the
    // build.
    for (const auto& d : {bundle() / "mnt" / "rootfs", top_ / "context" / "sub", top_ / "caches" / "k", top_ / "other"})
      fs::create_directories(d);
    std::ofstream(bundle() / "hosts") << "127.0.0.1 localhost\n";
    // Three kinds of place a bind may come from: the files of the run, the context, and the
    // folders below the caches folder.
    policy_.runFiles = top_ / "run";
    policy_.sources = {top_ / "context"};
    policy_.folders = {top_ / "caches"};
    // The same path as in the network namespace of config(); the two must be changed together.
    policy_.network = "/run/step-networks/BUILD";
    // The upper bound of what a step may hold. config() asks for both of these in its effective
    // set, so one more capability there is one too many.
    policy_.capabilities = {"CAP_CHOWN", "CAP_KILL"};
    // The rule for "bpf" applies with CAP_BPF, which this policy does not grant. config() leaves
    // that rule out and is still accepted, so a rule whose condition is not met is not demanded of
    // the bundle.
    policy_.seccomp = {{"defaultAction", "SCMP_ACT_ALLOW"},
                       {"syscalls",
                        {{{"names", {"mount"}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 1}, {"args", json::array()}},
                         {{"names", {"personality"}},
                          {"action", "SCMP_ACT_ALLOW"},
                          {"args", {{{"index", 0}, {"value", 4294967295u}, {"valueTwo", 0}, {"op", "SCMP_CMP_MASKED_EQ"}}}}},
                         {{"names", {"bpf"}}, {"action", "SCMP_ACT_ALLOW"}, {"includes", {{"caps", {"CAP_BPF"}}}}}}}};
    // The mount table of the test's own process, since the paths above are resolved in its mount
    // namespace. Files in /proc report a size of zero, so the text is read to its end and not by
    // size.
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    mountinfo_ = text.str();
  }
  void TearDown() override { fs::remove_all(top_); }

  // Lies below policy_.runFiles, which is what lets the bundle's own hosts file be bound into the
  // step.
  fs::path bundle() const { return top_ / "run" / "buildah1"; }

  // Built anew at each call, so a forgery changes its own copy. The forged rows address entries by
  // position: namespace 0 is pid, 1 network, 4 mount, and system call rule 1 is the one for
  // personality. Reordering the lists here changes what those rows test.
  json config() const {
    auto bind = [](const fs::path& source, const char* destination) {
      return json{{"destination", destination}, {"type", "bind"}, {"source", source.string()}, {"options", {"rbind"}}};
    };
    return {{"root", {{"path", (bundle() / "mnt" / "rootfs").string()}}},
            {"process", {{"capabilities", {{"bounding", {"CAP_CHOWN"}}, {"effective", {"CAP_CHOWN", "CAP_KILL"}}}}}},
            {"mounts",
             {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}},
              {{"destination", "/dev"}, {"type", "tmpfs"}, {"source", "tmpfs"}},
              bind(bundle() / "hosts", "/etc/hosts"), bind(top_ / "context" / "sub", "/src"),
              bind(top_ / "caches" / "k", "/cache"), bind("/sys", "/sys")}},
            {"linux",
             {{"namespaces",
               {{{"type", "pid"}}, {{"type", "network"}, {"path", "/run/step-networks/BUILD"}}, {{"type", "ipc"}},
                {{"type", "uts"}}, {{"type", "mount"}}}},
              {"seccomp",
               {{"defaultAction", "SCMP_ACT_ALLOW"},
                // The runtime's spec leaves an argument's zero fields out.
                {"syscalls",
                 {{{"names", {"mount"}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 1}},
                  {{"names", {"personality"}},
                   {"action", "SCMP_ACT_ALLOW"},
                   {"args", {{{"index", 0}, {"value", 4294967295u}, {"op", "SCMP_CMP_MASKED_EQ"}}}}}}}}}}}};
  }

  // An empty string means the step may run; otherwise it is the reason for the refusal.
  std::string refused(const json& c) const { return builderd::refusedStep(c, bundle(), policy_, mountinfo_); }

  // The folder everything of one test lies in, removed whole by TearDown.
  fs::path top_;
  builderd::StepPolicy policy_;
  std::string mountinfo_;
};

// The baseline for the forgeries below: each differs from this accepted bundle by one change, so
// its refusal is due to that change.
TEST_F(BuilderStepBundle, AStepOfItsBuildsOwnRuns) { EXPECT_EQ(refused(config()), ""); }

TEST_F(BuilderStepBundle, AForgedBundleIsRefusedWithTheReason) {
  using Forge = void (*)(json&, const fs::path&);
  // The lambdas capture nothing and so convert to plain function pointers; that is why the test's
  // folder is handed to them as an argument.
  const std::pair<Forge, const char*> rows[] = {
      // Binds beyond the build: the builder's storage, another build's folder, the builder's
      // root and tmpfs, a climb out of a cache folder, the builder's processes.
      {[](json& c, const fs::path& top) { c["mounts"].push_back({{"destination", "/c"}, {"type", "bind"}, {"source", top.string()}}); },
       "none of its build's"},
      {[](json& c, const fs::path& top) {
         // A neighbour of the context and the caches in the same folder: lying beside an allowed
         // place does not make a source allowed.
         c["mounts"].push_back({{"destination", "/c"}, {"type", "bind"}, {"source", (top / "other").string()}});
       }, "none of its build's"},
      {[](json& c, const fs::path& top) {
         // The text of this source begins with the allowed caches folder, but it resolves to that
         // folder itself, which holds the caches of others as well. A comparison of the unresolved
         // prefix alone would take it.
         c["mounts"].push_back({{"destination", "/c"}, {"type", "bind"}, {"source", (top / "caches" / "k" / "..").string()}});
       }, "none of its build's"},
      {[](json& c, const fs::path&) { c["mounts"].push_back({{"destination", "/r"}, {"type", "none"}, {"source", "/"}, {"options", {"rbind"}}}); },
       "none of its build's"},
      {[](json& c, const fs::path&) { c["mounts"].push_back({{"destination", "/p"}, {"type", "bind"}, {"source", "/proc/self/root"}}); },
       "none of its build's"},
      {[](json& c, const fs::path&) { c["mounts"].push_back({{"destination", "/d"}, {"type", "ext4"}, {"source", "/dev/vda"}}); },
       "of type \"ext4\""},
      {[](json& c, const fs::path&) { c["mounts"].push_back({{"destination", "/x"}, {"type", "bind"}, {"source", "/no/such/path"}}); },
       "which is not there"},
      {[](json& c, const fs::path& top) { c["root"]["path"] = (top / "other").string(); }, "its root"},
      // Another namespace, or none of its own.
      {[](json& c, const fs::path&) { c["linux"]["namespaces"][1]["path"] = "/proc/1/ns/net"; }, "joins the network namespace"},
      {[](json& c, const fs::path&) { c["linux"]["namespaces"][1].erase("path"); }, "joins the network namespace"},
      {[](json& c, const fs::path&) { c["linux"]["namespaces"][4]["path"] = "/proc/1/ns/mnt"; }, "joins the mount namespace"},
      {[](json& c, const fs::path&) { c["linux"]["namespaces"].erase(0); }, "no pid namespace"},
      {[](json& c, const fs::path&) { c["linux"]["namespaces"].push_back({{"type", "user"}}); }, "user namespace"},
      // Its confinement.
      {[](json& c, const fs::path&) { c["process"]["capabilities"]["effective"].push_back("CAP_SYS_ADMIN"); }, "CAP_SYS_ADMIN"},
      {[](json& c, const fs::path&) { c["linux"].erase("seccomp"); }, "no seccomp profile"},
      {[](json& c, const fs::path&) { c["linux"]["seccomp"]["syscalls"] = json::array(); }, "lacks the rule"},
      {[](json& c, const fs::path&) { c["linux"]["seccomp"]["syscalls"][1]["args"][0]["valueTwo"] = 8; }, "lacks the rule"},
      {[](json& c, const fs::path&) { c["linux"]["seccomp"]["listenerPath"] = "/run/x.sock"; }, "listener"},
      {[](json& c, const fs::path&) { c["hooks"] = {{"prestart", {{{"path", "/bin/sh"}}}}}; }, "hooks"},
      {[](json& c, const fs::path&) { c["annotations"] = {{"run.oci.handler", "krun"}}; }, "run.oci.handler"},
      {[](json& c, const fs::path&) { c["linux"]["sysctl"] = {{"kernel.core_pattern", "|/x"}}; }, "kernel.core_pattern"},
      {[](json& c, const fs::path&) { c["linux"]["devices"] = {{{"path", "/dev/vda"}}}; }, "devices"},
  };
  for (const auto& [forge, why] : rows) {
    // A fresh configuration for each row, so that no forgery carries over into the next.
    auto c = config();
    forge(c, top_);
    const auto reason = refused(c);
    // A forgery that is accepted yields an empty reason and fails here too, with the configuration
    // printed.
    EXPECT_NE(reason.find(why), std::string::npos) << "refused: \"" << reason << "\" for " << c.dump();
  }
}

}  // namespace
