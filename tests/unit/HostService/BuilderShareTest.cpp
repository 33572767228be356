/*
 * Checks what the host does with a directory it shares with the image builder, whose contents it
 * cannot take at face value. The link test plants one obstacle per case, runs a single share
 * operation and compares a directory beside the share with a snapshot taken in SetUp. The later
 * tests turn on flock: a lock that is held means a running build, and sweeping, attaching, keeping
 * resources and removing the builder all follow from that. The last test drives a BuilderClient
 * over a socket pair with an answer that has no line end.
 */
#include "BuildAttach.hpp"
#include "BuilderShare.hpp"
#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TempDir.hpp"

#include <hostservice/Builder.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/fake/FakeHost.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using hostservice::BuilderShare;
using hostservice::ErrorCode;
using hostservice::UniqueFd;
using hosttest::codeOf;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty one, so a test that
// cares about presence has to check for it separately.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every name below `dir` with its kind and contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(dir).string();
    // The link check has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as "dir" and its target lost. The iterator does not descend into
    // linked folders by default, which keeps the walk inside `dir`.
    if (entry.is_symlink()) seen[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory()) seen[name] = "dir";
    else seen[name] = read(entry.path());
  }
  return seen;
}

// A data directory whose `builder/` is the share, and a "host" directory beside it that nothing
// done to the share may touch.
class BuilderShareTest : public ::testing::Test {
 public:
  // Gives the host directory a plain file and a folder with a file in it, so that cases can link
  // to either kind. The snapshot comes last because it must contain both.
  void SetUp() override {
    write(host / "secret", "keep");
    write(host / "dir" / "file", "keep too");
    before = tree(host);
  }
  void link(const fs::path& target, const fs::path& name) const {
    fs::create_directories((share / name).parent_path());
    fs::create_symlink(target, share / name);
  }
  // A hard link shares the inode of its target, so writing through the new name would change the
  // host's file although no symlink is involved. It needs both names on one file system, which
  // holds here as host and share lie under the same scratch directory.
  void hardLink(const fs::path& target, const fs::path& name) const {
    fs::create_directories((share / name).parent_path());
    fs::create_hard_link(target, share / name);
  }
  // The flock belongs to the open file description, so it lasts as long as the returned
  // descriptor. A caller that drops the result leaves an unlocked lock file behind, which is how
  // the tests stand for an ended build. LOCK_NB makes a conflict fail the expectation instead of
  // hanging the test.
  UniqueFd lockHeld(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  // Has to stay the first of these members: the paths below are initialized from it in declaration
  // order.
  hosttest::TempDir scratch{"kbshare"};
  fs::path host = scratch.path() / "host";
  fs::path data = scratch.path() / "data";
  fs::path share = data / "builder";
  std::map<std::string, std::string> before;
};

TEST_F(BuilderShareTest, PlantedLinksLeadNowhere) {
  struct Case {
    const char* name;
    std::function<void(BuilderShareTest&)> plant;
    std::function<void(const BuilderShare&, BuilderShareTest&)> act;
    bool refused;  // the act throws
  };
  const fs::path stage = "S1";
  const std::vector<Case> cases{
      {"a staging folder that is a link",
       [&](auto& t) { t.link(t.host, stage); },
       [&](const auto& s, auto&) { s.writeNew(stage / "Dockerfile", "FROM x\n"); }, true},
      {"a staging folder that is a link, made",
       [&](auto& t) { t.link(t.host, stage); },
       [&](const auto& s, auto&) { s.makeDirectories(stage / "blobs"); }, true},
      {"a link inside a layout's path",
       [&](auto& t) { t.link(t.host / "dir", fs::path("bases") / stage); },
       [&](const auto& s, auto&) { s.makeDirectories(fs::path("bases") / stage / "blobs" / "sha256"); }, true},
      {"a written file that is a link",
       [&](auto& t) { t.link(t.host / "secret", stage / "Dockerfile"); },
       [&](const auto& s, auto&) { s.writeNew(stage / "Dockerfile", "FROM x\n"); }, true},
      {"a written file that is a hard link",
       [&](auto& t) { t.hardLink(t.host / "secret", stage / "index.json"); },
       [&](const auto& s, auto&) { s.writeNew(stage / "index.json", "{}"); }, true},
      {"a copy's part file that is a link",
       [&](auto& t) { t.link(t.host / "secret", stage / "blob.part"); },
       [&](const auto& s, auto& t) {
         // The planted link sits at the name the copy uses for its unfinished file. The copy must
         // still succeed with the right content, and the host comparison in the loop shows that
         // "secret" was not written through the link.
         write(t.data / "store" / "blob", "content");
         s.copyIn(t.data / "store" / "blob", stage / "blob");
         EXPECT_EQ(read(t.share / stage / "blob"), "content");
       },
       false},
      {"a copy's part file that is a hard link",
       [&](auto& t) { t.hardLink(t.host / "secret", stage / "blob.part"); },
       [&](const auto& s, auto& t) {
         write(t.data / "store" / "blob", "content");
         s.copyIn(t.data / "store" / "blob", stage / "blob");
       },
       false},
      {"a copy into a folder that is a link",
       [&](auto& t) { t.link(t.host / "dir", stage / "blobs"); },
       [&](const auto& s, auto& t) {
         // Here a folder on the way to the destination is the link, not the part file itself, so
         // the copy has to be refused rather than work around it.
         write(t.data / "store" / "blob", "content");
         s.copyIn(t.data / "store" / "blob", stage / "blobs" / "blob");
       },
       true},
      {"a removed staging that is a link",
       [&](auto& t) { t.link(t.host, stage); },
       [&](const auto& s, auto& t) {
         s.remove(stage);
         // symlink_status looks at the name itself, so a link left behind counts as present
         // whatever its target is.
         EXPECT_FALSE(fs::exists(fs::symlink_status(t.share / stage)));
       },
       false},
      {"a link inside a removed staging",
       [&](auto& t) {
         // Covers a link to a folder, a link to a file and a hard link, at two depths. Removal has
         // to unlink these names without descending into the host; dropping the hard link leaves
         // the content of "secret" in place under its own name.
         t.link(t.host, stage / "a" / "up");
         t.link(t.host / "secret", stage / "a" / "file");
         t.hardLink(t.host / "secret", stage / "hard");
       },
       [&](const auto& s, auto& t) {
         s.remove(stage);
         EXPECT_FALSE(fs::exists(t.share / stage));
       },
       false},
      {"the builder's staging folder that is a link",
       [&](auto& t) {
         fs::create_directories(t.share / "storage");
         // The whole folder of stagings leads to the host directory, whose entries "dir" and
         // "secret" would look like stagings to a sweep that followed it. The sweep must neither
         // throw nor delete them.
         t.link(t.host, fs::path("storage") / "bases");
       },
       [&](const auto& s, auto&) { hostservice::sweepStagedBuilds(s); }, false},
      {"stagings that are links, swept",
       [&](auto& t) {
         // Links take the place of stagings in both folders and of a lock file. No running build
         // holds a lock for S2 or S3, so the sweep should unlink every one of these names and
         // leave both listings empty.
         t.link(t.host, fs::path("storage") / "bases" / "S2");
         t.link(t.host / "dir", fs::path("bases") / "S2");
         t.link(t.host / "secret", fs::path("storage") / "bases" / "S3.lock");
         t.link(t.host, fs::path("bases") / "S3");
       },
       [&](const auto& s, auto& t) {
         hostservice::sweepStagedBuilds(s);
         EXPECT_TRUE(s.list(fs::path("storage") / "bases").empty());
         EXPECT_TRUE(s.list("bases").empty());
         (void)t;
       },
       false},
      {"a result that is a link",
       [&](auto& t) { t.link(t.host / "secret", stage / "out.tar"); },
       [&](const auto& s, auto& t) {
         // The destination folder is made first so that the refusal comes from the source and not
         // from a missing folder.
         fs::create_directories(t.data / "own");
         s.take(stage / "out.tar", t.data / "own" / "out.tar");
       },
       true},
      {"a result that is a hard link",
       [&](auto& t) { t.hardLink(t.host / "secret", stage / "out.tar"); },
       [&](const auto& s, auto& t) {
         // By its type this is an ordinary file, so a check for symlinks alone would let it
         // through; its link count of two is what sets it apart.
         fs::create_directories(t.data / "own");
         s.take(stage / "out.tar", t.data / "own" / "out.tar");
       },
       true},
      {"a result in a folder that is a link",
       [&](auto& t) { t.link(t.host / "dir", stage); },
       [&](const auto& s, auto& t) {
         // The last part of the path is a regular file, host/dir/file. What must be refused is the
         // link S1 on the way to it.
         fs::create_directories(t.data / "own");
         s.take(stage / "file", t.data / "own" / "out.tar");
       },
       true},
      {"a result that is a directory",
       [&](auto& t) { t.link(t.host, stage / "out.tar" / "up"); },
       [&](const auto& s, auto& t) {
         // Planting "out.tar/up" makes out.tar itself a directory, because link() creates the
         // missing parents.
         fs::create_directories(t.data / "own");
         s.take(stage / "out.tar", t.data / "own" / "out.tar");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty share and no "own" folder. The host directory is not rebuilt,
    // so damage done by one case would show in the later ones too.
    fs::remove_all(data);
    fs::create_directories(share);
    c.plant(*this);
    // Opened after the planting, so the operation meets the link as something already in place.
    const BuilderShare shared(share);
    if (c.refused) EXPECT_EQ(codeOf([&] { c.act(shared, *this); }), ErrorCode::internalError);
    else c.act(shared, *this);
    EXPECT_EQ(tree(host), before);
    // No case may leave a result behind, not even a link moved there under the result's name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "own" / "out.tar")));
  }
}

TEST_F(BuilderShareTest, TakesAResultOfItsOwn) {
  write(share / "S1" / "out.tar", "archive");
  fs::create_directories(data / "own");
  const BuilderShare shared(share);
  // A successful take gives a valid descriptor and moves the file: it appears under the new name
  // and is gone from the share. A missing source gives an empty descriptor without throwing, while
  // a destination that exists is an error.
  auto fd = shared.take("S1/out.tar", data / "own" / "out.tar");
  EXPECT_TRUE(fd);
  EXPECT_EQ(read(data / "own" / "out.tar"), "archive");
  EXPECT_FALSE(fs::exists(share / "S1" / "out.tar"));
  // None written: nothing to take.
  EXPECT_FALSE(shared.take("S1/out.tar", data / "own" / "none.tar"));
  EXPECT_FALSE(fs::exists(data / "own" / "none.tar"));
  // A name already taken stays as it was.
  write(share / "S1" / "out.tar", "again");
  EXPECT_EQ(codeOf([&] { shared.take("S1/out.tar", data / "own" / "out.tar"); }), ErrorCode::internalError);
  EXPECT_EQ(read(data / "own" / "out.tar"), "archive");
}

// Five builds cover the states a sweep can meet. "run" and "old-run" have a held lock, at the
// current and at the old place; "ended" and "old-ended" have a lock file nobody holds; "unlocked"
// has no lock file at all. The first two must survive whole and the other three must disappear
// together with their lock files.
TEST_F(BuilderShareTest, SweepsOnlyEndedBuilds) {
  const auto storage = share / "storage" / "bases";
  for (const auto* stage : {"run", "ended", "old-run", "old-ended", "unlocked"}) {
    write(storage / stage / "mounts" / "x", "");
    write(share / "bases" / stage / "index.json", "{}");
  }
  write(share / "run" / "Dockerfile", "");
  write(share / "ended" / "Dockerfile", "");
  // This folder has no lock and no counterpart under storage/bases or bases, so the lack of a held
  // lock alone must not get a top-level folder deleted.
  write(share / "context" / "Dockerfile", "");  // no build's staging
  // The descriptor has to live until after the sweep; letting it go earlier would turn "run" into
  // an ended build.
  auto running = lockHeld(hostservice::buildLockPath(data, "run"));
  lockHeld(hostservice::buildLockPath(data, "ended"));  // let go at once
  auto oldRunning = lockHeld(storage / "old-run.lock");
  lockHeld(storage / "old-ended.lock");

  hostservice::sweepStagedBuilds(BuilderShare(share));
  for (const auto* stage : {"run", "old-run"}) {
    EXPECT_TRUE(fs::exists(storage / stage / "mounts" / "x")) << stage;
    EXPECT_TRUE(fs::exists(share / "bases" / stage / "index.json")) << stage;
  }
  EXPECT_TRUE(fs::exists(share / "run" / "Dockerfile"));
  EXPECT_TRUE(fs::exists(share / "context" / "Dockerfile"));
  // The lock file of a running build must stay as well. If it were unlinked, another process could
  // create and lock a new file of the same name while the first lock was still held.
  EXPECT_TRUE(fs::exists(hostservice::buildLockPath(data, "run")));
  EXPECT_TRUE(fs::exists(storage / "old-run.lock"));
  for (const auto* stage : {"ended", "old-ended", "unlocked"}) {
    EXPECT_FALSE(fs::exists(storage / stage)) << stage;
    EXPECT_FALSE(fs::exists(share / "bases" / stage)) << stage;
  }
  EXPECT_FALSE(fs::exists(share / "ended"));
  EXPECT_FALSE(fs::exists(hostservice::buildLockPath(data, "ended")));
  EXPECT_FALSE(fs::exists(storage / "old-ended.lock"));
  // The host's records lie outside the share.
  EXPECT_EQ(hostservice::buildLockPath(data, "run").parent_path().parent_path(), data);
}

TEST_F(BuilderShareTest, AttachTakesOnlyTheBuilderBelowARunningBuild) {
  using hostservice::daemon::BuildAttach;
  // Held for the whole test, so that the refusals for S1 come from the arguments and not from a
  // build that has ended.
  auto running = lockHeld(hostservice::buildLockPath(data, "S1"));
  lockHeld(hostservice::buildLockPath(data, "S2"));  // ended
  const std::string staging = "/var/lib/containers/storage/bases/";
  auto body = [&](const std::string& id, const std::string& stage, const std::string& destination) {
    return hostservice::daemon::json{{"id", id},
                                     {"image", hostservice::ImageRecord()},
                                     {"platform", hostservice::Platform::current()},
                                     {"stage", stage},
                                     {"destination", destination}};
  };
  struct Case {
    std::string id, stage, destination;
    ErrorCode code;
  };
  // The first seven rows break one rule each on the id, the stage name or the destination. A
  // destination must lie below the folder of its own stage: "S1/../S3/a" begins with S1/ but
  // resolves to S3/a, and so is refused. The last two rows are well formed but have no running
  // build, as S2's lock is free and S4 has no lock file; that gives invalidState instead.
  const std::vector<Case> refused{
      {"other", "S1", staging + "S1/mounts/a", ErrorCode::invalidArgument},
      {"buildkit", "../S1", staging + "S1/mounts/a", ErrorCode::invalidArgument},
      {"buildkit", "S1", staging + "S1", ErrorCode::invalidArgument},
      {"buildkit", "S1", staging + "S3/mounts/a", ErrorCode::invalidArgument},
      {"buildkit", "S1", staging + "S1/../S3/a", ErrorCode::invalidArgument},
      {"buildkit", "S1", "/etc/mounts", ErrorCode::invalidArgument},
      {"buildkit", "S1", "mounts/a", ErrorCode::invalidArgument},
      {"buildkit", "S2", staging + "S2/mounts/a", ErrorCode::invalidState},
      {"buildkit", "S4", staging + "S4/mounts/a", ErrorCode::invalidState},
  };
  for (const auto& c : refused)
    EXPECT_EQ(codeOf([&] { BuildAttach::parse(body(c.id, c.stage, c.destination), data); }), c.code)
        << c.id << " " << c.stage << " " << c.destination;
  auto attach = BuildAttach::parse(body("buildkit", "S1", staging + "S1/mounts/a"), data);
  EXPECT_TRUE(attach.lock);
}

TEST_F(BuilderShareTest, HoldsLastUntilTheBuildEnds) {
  boost::asio::io_context io;
  hostservice::daemon::BuildHolds holds;
  auto lockPath = hostservice::buildLockPath(data, "S1");
  auto running = lockHeld(lockPath);
  auto hold = std::make_shared<int>(0);
  // Watches the object without keeping it alive, so it expires once BuildHolds lets go of its
  // reference.
  std::weak_ptr<int> watched = hold;
  // The lock file is opened a second time on purpose. A new open file description conflicts with
  // the flock held by `running` even within one process, whereas a duplicated descriptor would
  // share that lock.
  holds.keep(io.get_executor(), UniqueFd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC)), std::move(hold));
  // Four look intervals pass while the lock is held, enough for several looks that must not
  // release the hold.
  io.run_for(4 * hostservice::daemon::BuildHolds::kLookEvery);
  EXPECT_FALSE(watched.expired());
  running.reset();
  // Release is noticed by looking at intervals, not at once, so the loop allows up to 40 of them
  // and stops as soon as the hold is gone.
  for (int i = 0; i < 40 && !watched.expired(); ++i) io.run_for(hostservice::daemon::BuildHolds::kLookEvery);
  EXPECT_TRUE(watched.expired());
}

TEST_F(BuilderShareTest, TheBuilderIsRemovedOnlyWithoutBuilds) {
  auto host = hostservice::fake::FakeHost::make();
  host->healthStatus.appRoot = data;
  // The build name "x" merely serves to find the folder of lock files, where the lock for the
  // builder as a whole lies too.
  const auto builderLock = hostservice::buildLockPath(data, "x").parent_path() / "builder.lock";
  // Runs the removal to its end on a loop of its own and reports whether the container is gone. A
  // builder that stays because of a build gives false; an error would be rethrown by get().
  auto removeBuilder = [&] {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, hostservice::removeBuilder(*host, {}), boost::asio::use_future);
    io.run();
    done.get();
    return !host->container("buildkit");
  };
  auto addBuilder = [&] {
    hostservice::ContainerSnapshot builder;
    builder.configuration.id = "buildkit";
    host->addContainer(builder);
  };
  // A build under way, at the host's records or where an older version kept its lock.
  for (const auto& lock : {builderLock, hostservice::buildLockPath(data, "S1"), share / "storage" / "bases" / "S1.lock"}) {
    SCOPED_TRACE(lock.string());
    // Each round ends with the builder removed, so the next needs a new one.
    addBuilder();
    fs::create_directories(lock.parent_path());
    UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A shared hold on builder.lock must already be enough to keep the builder, while the lock of
    // a single build is taken exclusively. Once it is released, the same call has to succeed,
    // which shows that the lock was the reason for the refusal.
    ASSERT_EQ(::flock(held.get(), (lock == builderLock ? LOCK_SH : LOCK_EX) | LOCK_NB), 0);
    EXPECT_FALSE(removeBuilder());
    held.reset();
    EXPECT_TRUE(removeBuilder());
  }

  // A build that starts while the builder goes is refused before it stages anything.
  UniqueFd removing(::open(builderLock.c_str(), O_RDWR | O_CLOEXEC));
  // The exclusive hold plays the part of a removal under way. The file was opened without O_CREAT,
  // so it must still exist from the rounds above.
  ASSERT_EQ(::flock(removing.get(), LOCK_EX | LOCK_NB), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Keeps the other end open but silent, so that the build's failure cannot come from a closed
  // connection.
  UniqueFd peer(pair[1]);
  hostservice::BuildRequest request;
  request.buildId = "S2";
  request.share = share;
  request.tags = {"docker.io/library/x:1"};
  request.contentStore = host->images();
  request.exports = {hostservice::BuildExport::parse("type=oci,dest=" + (data / "own" / "out.tar").string())};
  boost::asio::io_context io;
  hostservice::BuilderClient client{UniqueFd(pair[0])};
  auto build = boost::asio::co_spawn(io, client.build(request), boost::asio::use_future);
  io.run();
  std::string message;
  EXPECT_EQ(codeOf([&] { build.get(); }, &message), ErrorCode::invalidState);
  EXPECT_EQ(message, "the builder is being removed");
  // The refusal must come before the build leaves any trace: neither a staging folder nor a lock
  // file of its own.
  EXPECT_FALSE(fs::exists(share / "S2"));
  EXPECT_FALSE(fs::exists(hostservice::buildLockPath(data, "S2")));
}

TEST(BuilderClientTest, ALineWithoutEndIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd peer(pair[1]);
  // Sends 200 chunks of 65536 bytes, 13107200 in all, without a single newline. It needs its own
  // thread because send blocks once the socket buffer is full, and the reader runs on the main
  // thread. MSG_NOSIGNAL turns a closed peer into an error that ends the loop instead of a SIGPIPE
  // that would end the process.
  std::thread builder([&] {
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 200; ++i)
      if (::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  });
  boost::asio::io_context io;
  auto client = std::make_shared<hostservice::BuilderClient>(UniqueFd(pair[0]));
  auto answer = boost::asio::co_spawn(io, client->info(), boost::asio::use_future);
  io.run();
  std::string message;
  EXPECT_EQ(codeOf([&] { answer.get(); }, &message), ErrorCode::internalError);
  EXPECT_NE(message.find("longer than"), std::string::npos) << message;
  // The client gives up before everything is read, so the sender may still be blocked in send.
  // Dropping the client and shutting the socket down wakes it; without that, join could wait
  // forever.
  client.reset();
  ::shutdown(peer.get(), SHUT_RDWR);
  builder.join();
}

}  // namespace
