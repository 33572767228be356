/*
 * Checks the file-system side of server start on real files under temporary homes: preparing the
 * socket path, telling a live socket from a stale one, removing only the server's own socket file,
 * writing the Docker context and emptying the work directory. The socket tests follow the order
 * prepare, bind, open to all users, remove. Most checks compare modes or the existence of files
 * before and after a call.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.hpp"
#include "Utilities/Server/UnixSocket.hpp"
#include "Utilities/Server/WorkFiles.hpp"

using namespace keelbridge;
namespace fs = std::filesystem;

namespace {
// Gives the permission bits with setuid, setgid and sticky but without the file type. The struct
// starts zeroed, so a missing path gives 0, which matches none of the expected modes.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Leaves a stale socket behind: closing the descriptor does not unlink the file that bind made.
// The return type is void because ASSERT_EQ needs that; its failure ends this helper, not the
// calling test.
void bindSocketAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the zeroed last byte as terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Kept as a literal rather than asked from contextDirName(), so a change of the directory name
// fails the tests.
const std::string contextDir = "c70b9838f758fb6003abb46affe4a9e5572aa44865893f5c25f99697c7872975";
}  // namespace

TEST(UnixSocket, MissingHomeFails) {
  EXPECT_THROW(prepareUnixSocketPath(std::nullopt), UnixSocketError);
  // EXPECT_THROW cannot look inside the exception, so the call is repeated to read its kind and
  // text.
  try {
    prepareUnixSocketPath(std::nullopt);
  } catch (const UnixSocketError& e) {
    EXPECT_EQ(e.kind(), UnixSocketError::Kind::missingHomeDirectory);
    EXPECT_STREQ(e.what(), "missingHomeDirectory");
  }
}

TEST(UnixSocket, DirectoryModeAndStaleSocket) {
  test::TempDir home;
  // Fresh: created with mode 0700.
  EXPECT_EQ(prepareUnixSocketPath(home.str()), home.str() + "/.keelbridge/container.sock");
  EXPECT_EQ(modeOf(home.str() + "/.keelbridge"), 0700u);

  // An existing 0755 directory is restricted; a leftover socket is removed.
  fs::permissions(home.path() / ".keelbridge", fs::perms(0755));
  bindSocketAt(home.str() + "/.keelbridge/container.sock");
  ASSERT_TRUE(fs::exists(home.path() / ".keelbridge/container.sock"));
  prepareUnixSocketPath(home.str());
  EXPECT_EQ(modeOf(home.str() + "/.keelbridge"), 0700u);
  // symlink_status looks at the entry itself, so even a dangling link left at the path would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / ".keelbridge/container.sock")));

  // After start the socket is opened to everybody.
  bindSocketAt(home.str() + "/.keelbridge/container.sock");
  openSocketToAllUsers(home.str() + "/.keelbridge/container.sock");
  EXPECT_EQ(modeOf(home.str() + "/.keelbridge/container.sock"), 0666u);

  // A trailing slash in HOME is kept as a doubled slash.
  EXPECT_EQ(socketPath("/Users/ann/"), "/Users/ann//.keelbridge/container.sock");
}

TEST(UnixSocket, CleanExitRemovesOnlyItsOwnSocketFile) {
  test::TempDir home;
  const auto path = prepareUnixSocketPath(home.str());
  bindSocketAt(path);
  auto ours = socketFileIdentity(path);
  ASSERT_TRUE(ours);
  removeOwnSocketFile(path, ours);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  // A socket that a later server bound in the meantime, and a plain file, stay.
  bindSocketAt(path);
  auto earlier = socketFileIdentity(path);
  bindSocketAt(path + ".other");  // made while the first exists: another inode
  // The rename puts the second socket at the path, so the path now names a file that the identity
  // in earlier does not describe.
  fs::rename(path + ".other", path);
  removeOwnSocketFile(path, earlier);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  fs::remove(path);
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(socketFileIdentity(path));
  removeOwnSocketFile(path, ours);
  EXPECT_TRUE(fs::exists(path));
  // Without an identity nothing is removed, whatever lies at the path.
  removeOwnSocketFile(path, std::nullopt);
  EXPECT_TRUE(fs::exists(path));
}

TEST(UnixSocket, LiveServerKeepsItsSocket) {
  test::TempDir home;
  const std::string path = prepareUnixSocketPath(home.str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Nothing here calls accept, so the answer must not depend on the server taking the connection.
  EXPECT_TRUE(socketAnswers(path));
  try {
    prepareUnixSocketPath(home.str());
    ADD_FAILURE() << "a second server took the socket of a live one";
  } catch (const SocketPathError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  // The refused attempt must leave the file alone: unlinking it would cut new clients off from the
  // running server.
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(socketAnswers(path));
  // Once the server is gone the file is stale and goes.
  ::close(listener);
  EXPECT_FALSE(socketAnswers(path));
  EXPECT_EQ(prepareUnixSocketPath(home.str()), path);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(UnixSocket, PathTooLongForASocketAddressFails) {
  test::TempDir home;
  // 108 bytes hold a path of at most 107.
  std::string fits = home.str() + "/" + std::string(107 - home.str().size() - 1 - 27, 'h');
  // The temporary home is 17 bytes long and the tail /.keelbridge/container.sock 27, so 62 letters
  // fill up: 17 + 1 + 62 + 27 = 107.
  ASSERT_EQ(socketPath(fits).size(), 107u);
  EXPECT_NO_THROW(checkSocketPathLength(socketPath(fits)));
  std::string tooLong = fits + "h";
  try {
    prepareUnixSocketPath(tooLong);
    ADD_FAILURE() << "no error for a 108-byte socket path";
  } catch (const SocketPathError& e) {
    EXPECT_NE(std::string(e.what()).find(socketPath(tooLong)), std::string::npos) << e.what();
  }
  // Nothing was created for the unusable path.
  EXPECT_FALSE(fs::exists(tooLong));
}

TEST(UnixSocket, SocketDirectoryThatCannotBeMadeFails) {
  test::TempDir home;
  // A plain file stands where the directory belongs, and the read-only home keeps it from being
  // swapped for one.
  std::ofstream(home.path() / ".keelbridge") << "";
  fs::permissions(home.path(), fs::perms(0500));
  if (::geteuid() == 0) {
    // Root passes permission checks; a file in the way of the socket's path still fails.
    fs::permissions(home.path(), fs::perms(0700));
    fs::remove(home.path() / ".keelbridge");
    // A directory that is not empty cannot be unlinked like a stale socket, even by root.
    fs::create_directories(home.path() / ".keelbridge/container.sock/inner");
  }
  EXPECT_THROW(prepareUnixSocketPath(home.str()), fs::filesystem_error);
  // Write permission is given back so that TempDir can delete the contents; its destructor ignores
  // errors and would leave them behind.
  fs::permissions(home.path(), fs::perms(0700));
}

TEST(DockerContext, NameDigestAndDocument) {
  EXPECT_EQ(DockerContextSetup::contextDirName(), contextDir);
  auto doc = DockerContextSetup::metadataDocument("/Users/ann/.keelbridge/container.sock");
  EXPECT_EQ(doc.dump(),
            R"({"Endpoints":{"docker":{"Host":"unix:///Users/ann/.keelbridge/container.sock","SkipTLSVerify":false}},)"
            R"("Metadata":{"Description":"Keelbridge — Docker API over Apple Container"},"Name":"keelbridge"})");
}

TEST(DockerContext, InstallWritesMetaAndTlsAndRepeatsCleanly) {
  test::TempDir home;
  const auto meta = home.path() / ".docker/contexts/meta" / contextDir / "meta.json";
  // The second pass installs over the first and must neither fail nor add another context
  // directory, which the count after the loop checks.
  for (int i = 0; i < 2; ++i) {
    DockerContextSetup::install(home.str());
    std::ifstream in(meta);
    auto doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["Endpoints"]["docker"]["Host"], "unix://" + home.str() + "/.keelbridge/container.sock");
    EXPECT_TRUE(fs::is_directory(home.path() / ".docker/contexts/tls" / contextDir / "docker"));
    EXPECT_TRUE(fs::is_empty(home.path() / ".docker/contexts/tls" / contextDir / "docker"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / ".docker/contexts/meta"), fs::directory_iterator()),
            1);
}

TEST(DockerContext, UnwritableStoreOnlyLogs) {
  test::TempDir home;
  // With a plain file in this place no directory can be created below it, so install must fail
  // inside and keep the error to itself.
  std::ofstream(home.path() / ".docker") << "a plain file";
  EXPECT_NO_THROW(DockerContextSetup::install(home.str()));
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".docker"));
}

TEST(WorkFiles, PrivateDirectoryEmptiedAtStart) {
  test::TempDir home;
  restrictDirectoryToOwner(home.str() + "/.keelbridge");
  const auto work = WorkFiles::directoryFor(home.str());
  // What a killed server left: a spooled upload with the archive's own modes.
  fs::create_directories(work / "A1B2" / "extracted");
  std::ofstream(work / "A1B2" / "archive.tar") << "partial";
  // A looser mode than wanted, so the 0700 below shows that an existing directory is tightened
  // too.
  fs::permissions(work, fs::perms(0755));
  WorkFiles::prepare(home.str());
  EXPECT_EQ(modeOf(work.string()), 0700u);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(WorkFiles::root(), work);

  // A symbolic link in its place is replaced, not followed.
  test::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "kept") << "x";
  fs::remove_all(work);
  fs::create_directory_symlink(elsewhere.path(), work);
  WorkFiles::prepare(home.str());
  EXPECT_FALSE(fs::is_symlink(work));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "kept"));
}
