// What builderd takes from a request: paths only beneath the build's own folders (no link
// followed, no step out), no value that buildah could read as an option, no operation but its
// own; and the buildah command line it assembles keeps every request value in its option's token.

#include <Build.hpp>
#include <Requests.hpp>
#include <Server.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using builderd::BuildFolders;

// 64 hex digits, the length of a SHA-256 digest: it serves as the base's ID and, behind "sha256:",
// as the key of its snapshot.
const std::string kImageId(64, 'a');

// A share with one build's folders (BUILD: its Dockerfile, context and destination, its staged
// layout under bases/) and another build's (OTHER: the same), the builder's storage with the build's
// staging, a folder outside both, and links planted to lead out of each.
class BuilderRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/builder-request-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    top_ = dir;
    share_ = top_ / "share";
    storage_ = top_ / "storage";
    // `share/storage/overlay` lies inside the share, unlike `storage_`, which is the share's
    // sibling. It lets the cases name a path that is beneath the share and still no build folder.
    for (const auto& d : {share_ / "BUILD" / "context", share_ / "OTHER" / "context", share_ / "bases" / "BUILD",
                          share_ / "bases" / "OTHER", share_ / "storage" / "overlay", top_ / "outside",
                          storage_ / "bases" / "BUILD" / "mounts" / "m" / "0", storage_ / "bases" / "OTHER" / "mounts" / "m"})
      fs::create_directories(d);
    // BUILD gets no out.tar, so a later look at that path shows whether a check created it.
    // OTHER's out.tar holds the 13 bytes written here, which the forged cases compare at their
    // end.
    for (const auto& f : {share_ / "BUILD" / "Dockerfile", share_ / "OTHER" / "out.tar", share_ / "OTHER" / "Dockerfile",
                          top_ / "outside" / "Dockerfile",
                          share_ / "bases" / "BUILD" / "snapshot"})
      std::ofstream(f) << "FROM busybox\n";
    // One link stands beside the build folders and one in each place a request may point into: the
    // build's folder, its staged layout and its mounts. Each has a plain path beneath an allowed
    // root, so only a check that looks at the file system can tell it from a real folder.
    fs::create_directory_symlink(top_ / "outside", share_ / "LINKED");
    fs::create_directory_symlink(top_ / "outside", share_ / "BUILD" / "out");
    fs::create_directory_symlink(top_ / "outside", share_ / "bases" / "BUILD" / "out");
    fs::create_directory_symlink(top_ / "outside", storage_ / "bases" / "BUILD" / "mounts" / "out");
    fs::create_symlink(top_ / "outside" / "Dockerfile", share_ / "BUILD" / "Dockerfile.link");
  }
  // remove_all deletes the links themselves and does not follow them; `outside` goes because it
  // lies below `top_` too.
  void TearDown() override { fs::remove_all(top_); }

  // A request that passes every check, built anew at each call so that a test can spoil one field
  // of its own copy. Its paths agree on one build: the destination's folder, `stage`, the layout
  // and the mount all name BUILD. `bases` is a list of one object, and its `mounts` and
  // `mountLayers` hold one entry each.
  json request() const {
    return {{"op", "build"},
            {"tag", "docker.io/library/app:1"},
            {"platform", "linux/amd64"},
            {"buildArgs", {"A=1"}},
            {"labels", {"l=v"}},
            {"target", ""},
            {"noCache", false},
            {"dockerfile", (share_ / "BUILD" / "Dockerfile").string()},
            {"contextDir", (share_ / "BUILD" / "context").string()},
            {"destination", (share_ / "BUILD" / "out.tar").string()},
            {"known", json::array()},
            {"stage", "BUILD"},
            {"bases",
             {{{"id", kImageId},
               {"ref", "base0"},
               {"name", "docker.io/library/busybox:latest"},
               {"written", "busybox"},
               {"layout", (share_ / "bases" / "BUILD").string()},
               {"layers", json::object()},
               {"mounts", {(storage_ / "bases" / "BUILD" / "mounts" / "m" / "0").string()}},
               {"mountLayers", {1}},
               {"snapshots", {{"sha256:" + kImageId, (share_ / "bases" / "BUILD" / "snapshot").string()}}}}}}};
  }

  fs::path top_, share_, storage_;
};

// The expectations read the object checkBuild returns and not the request given to it, since the
// resolved paths are in the former.
TEST_F(BuilderRequest, AWellFormedBuildPassesWithItsPathsResolved) {
  BuildFolders folders(share_, storage_);
  auto checked = folders.checkBuild(request());
  EXPECT_EQ(checked["destination"], (share_ / "BUILD" / "out.tar").string());
  EXPECT_EQ(checked["contextDir"], (share_ / "BUILD" / "context").string());
  EXPECT_EQ(BuildFolders::buildName(checked), "BUILD");
  // A path written with "." steps or a trailing slash names the same folder.
  auto request = this->request();
  // Resolves to share/BUILD/context: the "." step and the last slash drop out, and the result
  // equals the plain spelling character for character.
  request["contextDir"] = share_.string() + "/BUILD/./context/";
  EXPECT_EQ(folders.checkBuild(request)["contextDir"], (share_ / "BUILD" / "context").string());
  // So may the share itself.
  BuildFolders slashed(share_.string() + "/", storage_);
  // The share's root is normalized as well; a root kept with its slash must not make the paths
  // beneath it look foreign.
  EXPECT_EQ(slashed.checkBuild(this->request())["contextDir"], (share_ / "BUILD" / "context").string());
}

// Each case spoils a fresh good request and expects a refusal that contains its reason. Matching
// the reason matters: a request refused by some other rule would otherwise hide that the intended
// one no longer works.
TEST_F(BuilderRequest, ForgedRequestsAreRefusedWithTheirReason) {
  const auto outside = (top_ / "outside").string();
  const auto mounts = storage_ / "bases" / "BUILD" / "mounts";
  struct Case {
    const char* what;
    std::function<void(json&)> forge;
    std::string reason;
  };
  // The reasons also pin which rule speaks first. A context at share/LINKED is a link, yet is
  // reported as outside the build's own folders, while share/BUILD/out lies in the right folder
  // and is reported as a link. A destination must be a file directly in a build's folder:
  // share/BUILD/out/out.tar is one level too deep and fails on that shape, whereas
  // share/LINKED/out.tar has the shape and fails on the link.
  const std::vector<Case> cases{
      {"context outside the share", [&](json& r) { r["contextDir"] = outside; }, "lies outside the builder's build folders"},
      {"context climbing out", [&](json& r) { r["contextDir"] = (share_ / "BUILD" / ".." / ".." / "outside").string(); },
       "names \"..\""},
      {"context through a link in its folder", [&](json& r) { r["contextDir"] = (share_ / "BUILD" / "out").string(); },
       "passes through a symbolic link"},
      {"context a link of the share", [&](json& r) { r["contextDir"] = (share_ / "LINKED").string(); },
       "lies outside the build's own folders"},
      {"context in the builder's storage", [&](json& r) { r["contextDir"] = (share_ / "storage" / "overlay").string(); },
       "lies outside the builder's build folders"},
      {"context that is an option", [&](json& r) { r["contextDir"] = "--runtime=/x"; }, "begins with \"-\""},
      {"context not absolute", [&](json& r) { r["contextDir"] = "CTX/context"; }, "is not an absolute path"},
      {"context another build's", [&](json& r) { r["contextDir"] = (share_ / "OTHER" / "context").string(); },
       "lies outside the build's own folders"},
      {"context the build's folder itself", [&](json& r) { r["contextDir"] = (share_ / "BUILD").string(); },
       "lies outside the build's own folders"},
      {"Dockerfile another build's", [&](json& r) { r["dockerfile"] = (share_ / "OTHER" / "Dockerfile").string(); },
       "lies outside the build's own folders"},
      {"Dockerfile of the host", [&](json& r) { r["dockerfile"] = "/etc/passwd"; }, "lies outside the builder's build folders"},
      {"Dockerfile a link out", [&](json& r) { r["dockerfile"] = (share_ / "BUILD" / "Dockerfile.link").string(); },
       "passes through a symbolic link"},
      {"Dockerfile missing", [&](json& r) { r["dockerfile"] = (share_ / "BUILD" / "none").string(); }, "does not exist"},
      {"destination in the storage", [&](json& r) { r["destination"] = (share_ / "storage" / "overlay" / "x").string(); },
       "lies outside the builder's build folders"},
      {"destination below a link", [&](json& r) { r["destination"] = (share_ / "BUILD" / "out" / "out.tar").string(); },
       "is not a file of a build's folder"},
      {"destination a link out", [&](json& r) { r["destination"] = (share_ / "BUILD" / "Dockerfile.link").string(); },
       "passes through a symbolic link"},
      {"destination in a linked folder", [&](json& r) { r["destination"] = (share_ / "LINKED" / "out.tar").string(); },
       "passes through a symbolic link"},
      {"destination another build's, with its staging",
       [&](json& r) {
         // Both fields move to OTHER so that they agree with each other; the mismatch of the next
         // case, where `stage` moves alone, is thereby ruled out as the cause.
         r["destination"] = (share_ / "OTHER" / "out.tar").string();
         r["stage"] = "OTHER";
       },
       "lies outside the build's own folders"},  // its layout is still BUILD's
      {"staging another build's", [&](json& r) { r["stage"] = "OTHER"; }, "is not the staging of the build's folder"},
      {"layout outside", [&](json& r) { r["bases"][0]["layout"] = outside; }, "lies outside the builder's build folders"},
      {"layout another build's", [&](json& r) { r["bases"][0]["layout"] = (share_ / "bases" / "OTHER").string(); },
       "lies outside the build's own folders"},
      {"layout through a link in the staging",
       [&](json& r) { r["bases"][0]["layout"] = (share_ / "bases" / "BUILD" / "out").string(); },
       "passes through a symbolic link"},
      {"mount of another build", [&](json& r) { r["bases"][0]["mounts"] = {(storage_ / "bases" / "OTHER" / "mounts" / "m").string()}; },
       "lies outside the build's own folders"},
      {"mount through a link in the staging", [&](json& r) { r["bases"][0]["mounts"] = {(mounts / "out").string()}; },
       "passes through a symbolic link"},
      {"mount outside the storage", [&](json& r) { r["bases"][0]["mounts"] = {outside}; },
       "lies outside the builder's build folders"},
      {"mounts without their layers", [](json& r) { r["bases"][0].erase("mountLayers"); }, "do not say how many layers"},
      {"mount layers that are no count", [](json& r) { r["bases"][0]["mountLayers"] = {"1"}; }, "are not a count"},
      {"snapshot through a link",
       [&](json& r) { r["bases"][0]["snapshots"]["sha256:" + kImageId] = (share_ / "bases" / "BUILD" / "out" / "Dockerfile").string(); },
       "passes through a symbolic link"},
      {"tag that is an option", [](json& r) { r["tag"] = "--runtime=/x"; }, "begins with \"-\""},
      {"no tag", [](json& r) { r.erase("tag"); }, "names no tag"},
      {"target that is an option", [](json& r) { r["target"] = "--runtime=/x"; }, "begins with \"-\""},
      {"platform that is an option", [](json& r) { r["platform"] = "--runtime=/x"; }, "begins with \"-\""},
      {"build argument that is an option", [](json& r) { r["buildArgs"] = {"A=1", "--runtime=/x"}; }, "begins with \"-\""},
      {"build argument without a key", [](json& r) { r["buildArgs"] = {"=x"}; }, "names no key"},
      {"build arguments not strings", [](json& r) { r["buildArgs"] = {1}; }, "are not a list of strings"},
      {"label that is an option", [](json& r) { r["labels"] = {"--runtime=/x"}; }, "begins with \"-\""},
      {"base image ID that is no ID", [](json& r) { r["bases"][0]["id"] = "--all"; }, "is not an image ID"},
      {"base image name that is an option", [](json& r) { r["bases"][0]["written"] = "--runtime=/x"; }, "begins with \"-\""},
      {"base image name naming another context", [](json& r) { r["bases"][0]["written"] = "x=docker-image://y"; },
       "is not an image reference"},
      {"base image layout name that is an option", [](json& r) { r["bases"][0]["ref"] = "-x"; }, "is not a name"},
  };
  BuildFolders folders(share_, storage_);
  for (const auto& c : cases) {
    // A new request for each case keeps one forgery from leaking into the next.
    auto forged = request();
    c.forge(forged);
    try {
      folders.checkBuild(forged);
      // ADD_FAILURE does not end the test, so the remaining cases still run. An exception other
      // than Refused is not caught here and fails the test.
      ADD_FAILURE() << c.what << ": taken";
    } catch (const builderd::Refused& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Nothing of the share was touched on the way.
  EXPECT_FALSE(fs::exists(share_ / "BUILD" / "out.tar"));
  // 13 is the length of "FROM busybox" and its newline from SetUp: a file that had been truncated
  // or opened for writing anew would show another size.
  EXPECT_EQ(fs::file_size(share_ / "OTHER" / "out.tar"), 13u);
}

// checkBases takes the build's name from its caller, so the same list passes for BUILD and is
// refused for OTHER, whose folders hold none of its paths.
TEST_F(BuilderRequest, TheBasesTheClientGivesLaterAreCheckedAsTheRequest) {
  BuildFolders folders(share_, storage_);
  auto bases = request()["bases"];
  EXPECT_NO_THROW(folders.checkBases(bases, "BUILD"));
  EXPECT_THROW(folders.checkBases(bases, "OTHER"), builderd::Refused);
  // The list was accepted for BUILD just above, so the mount alone can cause this refusal.
  bases[0]["mounts"] = {(top_ / "outside").string()};
  EXPECT_THROW(folders.checkBases(bases, "BUILD"), builderd::Refused);
}

// Calls the argument builder directly, without checkBuild, so that the form of the command line is
// tested on its own.
TEST_F(BuilderRequest, BuildahReadsNoRequestValueAsAnOption) {
  auto request = this->request();
  // Values the check refuses: the command line keeps them in their options' tokens all the same.
  request["platform"] = "--runtime=/x";
  request["target"] = "--runtime=/x";
  request["buildArgs"] = {"--runtime=/x"};
  request["labels"] = {"--runtime=/x"};
  request["dockerfile"] = "--runtime=/x";
  request["contextDir"] = "--runtime=/x";
  auto bases = request["bases"];
  bases[0]["written"] = "--runtime=/x";
  auto args = builderd::buildahBuildArguments(request, bases, "/b/out.tar.id", true, fs::path("/s/store"));
  // "--" ends the options: buildah takes what follows as positional, even when it begins with a
  // dash.
  auto end = std::find(args.begin(), args.end(), "--");
  // Fatal, because the range from `end + 1` below would be invalid without a "--".
  ASSERT_NE(end, args.end());
  // The context folder is the one value that stands as a token of its own, and it may do so only
  // behind the "--".
  EXPECT_EQ(std::vector<std::string>(end + 1, args.end()), std::vector<std::string>{"--runtime=/x"});
  // Ahead of the "--" a bare "--runtime=/x" would be read as an option, so no token there may
  // equal it.
  for (auto it = args.begin(); it != end; ++it) EXPECT_NE(*it, "--runtime=/x") << "a value of its own token";
  // An option's name ends at the first "=": "--target=--runtime=/x" is the option `target` with
  // the value "--runtime=/x". Written as two tokens, the value would stand bare and fail the loop
  // above. The search stops at `end`, so a token behind the "--" does not count.
  for (const auto& token : std::vector<std::string>{"--platform=--runtime=/x", "--target=--runtime=/x", "--build-arg=--runtime=/x",
                            "--label=--runtime=/x", "--file=--runtime=/x",
                            "--build-context=--runtime=/x=container-image://" + kImageId, "--iidfile=/b/out.tar.id"})
    EXPECT_NE(std::find(args.begin(), end, token), end) << token;
  // The store's path, given as the last argument above, becomes the first token.
  EXPECT_EQ(args.front(), "--storage-opt=overlay.imagestore=/s/store");
}

// The server's answers over a connection: an operation of no one's and forged builds are refused
// with their reason, and the connection goes on serving.
TEST_F(BuilderRequest, TheServerAnswersItsOwnOperationsAlone) {
  BuildFolders folders(share_, storage_);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // std::thread copies its arguments, hence std::cref; `folders` must outlive the thread, which
  // the join ensures. The test does not close pair[1], so the read loop below ends only when the
  // server shuts or closes that end.
  std::thread server(builderd::serve, pair[1], std::cref(folders));
  auto forged = request();
  forged["destination"] = (top_ / "outside" / "out.tar").string();
  // Three requests in one write: an unknown operation, a build with one forged path, and valid
  // JSON that is no object. The server has to split them at the newlines and answer each.
  std::string sent = json{{"op", "remove"}, {"path", "/"}}.dump() + "\n" + forged.dump() + "\n" + "[1]\n";
  ASSERT_EQ(::write(pair[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::shutdown(pair[0], SHUT_WR);
  // Only the writing half was shut: the server sees the end of input after the third line, while
  // its replies can still be read here.
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pair[0], buffer, sizeof buffer)) > 0;) replies.append(buffer, static_cast<std::size_t>(n));
  server.join();
  ::close(pair[0]);
  std::vector<json> lines;
  // Takes the text up to each newline as one reply; a last piece without a newline is not counted,
  // so an unfinished reply shows as a wrong number of lines.
  for (std::size_t at = 0, nl; (nl = replies.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(json::parse(replies.substr(at, nl - at)));
  // Fatal, since the lines are indexed below; it also shows that a refusal did not end the
  // connection early.
  ASSERT_EQ(lines.size(), 3u) << replies;
  EXPECT_EQ(lines[0], (json{{"ok", false}, {"error", "unknown operation \"remove\""}}));
  EXPECT_EQ(lines[1]["ok"], false);
  // value() yields "" when the reply has no "error", so a missing reason fails the expectation and
  // does not throw.
  EXPECT_NE(lines[1].value("error", "").find("lies outside the builder's build folders"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2]["ok"], false);
  EXPECT_FALSE(fs::exists(top_ / "outside" / "out.tar"));
}

// A line without an end is read no further than the bound: refused with the reason, and the
// connection closed.
TEST_F(BuilderRequest, AnEndlessLineIsRefusedAtItsBound) {
  BuildFolders folders(share_, storage_);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread server(builderd::serve, pair[1], std::cref(folders));
  // Writing has a thread of its own so that this one can read replies meanwhile; a single thread
  // could block in send once the socket's buffer is full.
  std::thread writer([fd = pair[0]] {
    const std::string chunk(1 << 16, 'x');
    // The chunks hold no newline, so all of it is one line, up to four times the bound. With a
    // bound of 1048576 bytes that is 64 chunks of 65536.
    for (std::size_t sent = 0; sent < 4 * builderd::kLineBytes;) {
      // The server may close its end midway. MSG_NOSIGNAL makes send return an error then, where
      // SIGPIPE would end the whole test process.
      auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pair[0], buffer, sizeof buffer)) > 0;) replies.append(buffer, static_cast<std::size_t>(n));
  server.join();
  // The descriptor may be closed only after this join, because the writer still uses it for send
  // and shutdown.
  writer.join();
  ::close(pair[0]);
  // Compares the whole stream, so exactly one reply may come: the rest of the long line must not
  // be taken as further requests.
  EXPECT_EQ(replies, json({{"ok", false}, {"error", "a line of the client is longer than 1048576 bytes"}}).dump() + "\n");
}

}  // namespace
