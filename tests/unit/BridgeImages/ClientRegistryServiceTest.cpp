/*
 * Checks how registry addresses become check targets and login arguments, and how login and
 * storage failures reach the caller. The static helpers are compared with fixed expectations.
 * Tests that may start a process point containerToolPath at a FakeTool script, which writes its
 * arguments and standard input to files that the test reads back. Failures are checked twice: the
 * kind of the thrown ClientRegistryError, and the text in the captured log, which must never hold
 * the password.
 */
#include "Clients/ClientRegistryService.hpp"

#include "TestLogger.hpp"

#include <hostservice/Client.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using Kind = ClientRegistryError::Kind;

TEST(ClientRegistryService, CheckTargetFollowsTheSchemeRuleAndKeepsThePort) {
  using Target = ClientRegistryService::CheckTarget;
  struct Case {
    std::string address;
    std::optional<std::string> domain;
    Target target;
  } cases[] = {
      {"127.0.0.1:5000", {}, {"127.0.0.1", 5000, true}},
      {"http://localhost:5001/v2/", {}, {"localhost", 5001, true}},
      {"https://registry.example.com:8443", {}, {"registry.example.com", 8443, false}},
      {"https://index.docker.io/v1/", {}, {"index.docker.io", std::nullopt, false}},
      {"registry.test", "test", {"registry.test", std::nullopt, true}},
      {"[::1]:5000", {}, {"::1", 5000, false}},
      {"docker.io", {}, {"docker.io", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientRegistryService::checkTarget(c.address, c.domain), c.target) << c.address;
  }
  // The space makes the host invalid. ADD_FAILURE is reached if no exception is thrown, so a
  // silent acceptance also fails the test.
  try {
    ClientRegistryService::checkTarget("https://exa mple.com", {});
    ADD_FAILURE() << "accepted";
  } catch (const ClientRegistryError& e) {
    EXPECT_EQ(e.kind(), Kind::invalidServerAddress);
  }
}

TEST(ClientRegistryService, ArgumentsKeepUserAndAddressOutOfTheOptions) {
  // Both values start with a dash on purpose. The user is glued to "--username=" as a single
  // argument, and "--" ends the options, so "-registry" is read as a positional address.
  auto args = ClientRegistryService::loginArguments("-registry", "--password=x");
  std::vector<std::string> expected = {"registry",         "login", "--username=--password=x",
                                       "--password-stdin", "--",    "-registry"};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(ClientRegistryService::mappedServerAddress("https://index.docker.io/v1/"), "registry-1.docker.io");
  EXPECT_EQ(ClientRegistryService::mappedServerAddress("localhost:5000"), "localhost:5000");
}

// A stand-in tool that records its arguments and standard input, then exits with a status.
class FakeTool {
 public:
  // The texts are pasted into single-quoted printf formats, so they must hold no single quote,
  // percent sign or backslash. Standard output gets two leading spaces and a newline, which lets a
  // test see whether the caller trims it. Process ID plus counter keeps the directories of several
  // tools apart.
  explicit FakeTool(int status, std::string out = "", std::string err = "") {
    dir_ = fs::temp_directory_path() / ("kbreg" + std::to_string(::getpid()) + std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = dir_ / "container";
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args").string() << "'\n"
           << "cat > '" << (dir_ / "stdin").string() << "'\n"
           << "printf '  " << out << "\\n'\n"
           << "printf '" << err << "\\n' >&2\n"
           << "exit " << status << "\n";
    // The script must be closed before it runs: that flushes its text, and Linux refuses to
    // execute a file still open for writing.
    script.close();
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~FakeTool() { fs::remove_all(dir_); }
  std::string path() const { return path_.string(); }
  // A file that was never written reads as an empty string, which is how a test can tell that the
  // tool did not run.
  std::string file(const char* name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_, path_;
};

TEST(ClientRegistryService, ToolGetsThePasswordOnStandardInputOnly) {
  FakeTool tool(0);
  ClientRegistryService::runContainerRegistryLogin(tool.path(), "localhost:5000", "-alice", "s3cret pass");
  EXPECT_EQ(tool.file("stdin"), "s3cret pass\n");
  EXPECT_EQ(tool.file("args"), "registry\nlogin\n--username=-alice\n--password-stdin\n--\nlocalhost:5000\n");
}

TEST(ClientRegistryService, StoreFailuresBecomeStorageErrors) {
  FakeTool tool(1, "out text", "err text");
  test::CapturedLog log;
  ClientRegistryService service;
  service.containerToolPath = tool.path();
  try {
    hostservice::runBlocking([&]() { return service.storeCredentials("localhost:5000", "bob", "hunter2", *log.logger); });
    ADD_FAILURE() << "stored";
  } catch (const ClientRegistryError& e) {
    EXPECT_EQ(e.kind(), Kind::storageError);
    // The caller sees a general message, while the exit code and the trimmed output of the tool go
    // to the log.
    EXPECT_EQ(e.message(), "Failed to store credentials: The operation could not be completed.");
  }
  EXPECT_TRUE(log.contains("Failed to store credentials using container registry login: storageError(\"container "
                           "registry login failed with exit code 1. stdout: out text. stderr: err text\")"))
      << log.lines();
  EXPECT_FALSE(log.contains("hunter2"));

  // A tool that cannot be started must end in the same error type as one that exits with a
  // failure.
  service.containerToolPath = "/nonexistent/container";
  EXPECT_THROW(hostservice::runBlocking([&]() { return service.storeCredentials("r", "u", "p", *log.logger); }),
               ClientRegistryError);
}

TEST(ClientRegistryService, UnreachableOrMalformedRegistryIsInvalidCredentials) {
  // This tool would exit with 0, so its own result cannot be the cause of the errors expected
  // below.
  FakeTool tool(0);
  test::CapturedLog log;
  ClientRegistryService service;
  service.containerToolPath = tool.path();
  // Port 9 on loopback: nothing listens there.
  for (std::string address : {"127.0.0.1:9", "https://exa mple.com"}) {
    try {
      hostservice::runBlocking<std::string>([&]() { return service.login(address, "bob", "hunter2", *log.logger); });
      ADD_FAILURE() << address << " accepted";
    } catch (const ClientRegistryError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidCredentials) << address;
    }
    EXPECT_TRUE(log.contains("Login failed: Invalid credentials for " + address));
  }
  EXPECT_EQ(tool.file("args"), "");  // the tool never ran
  EXPECT_FALSE(log.contains("hunter2"));
}

}  // namespace
}  // namespace keelbridge
