#pragma once
// A stand-in host-service daemon under its own short HOME, for daemon-driven tests.
// The process's HOME points at it while it lives, so code that finds the data directory
// through HOME reaches this daemon.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>

namespace kbtest {

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Built programs (KB_BIN_DIR, set by CTest).
inline std::filesystem::path binDir() { return envOr("KB_BIN_DIR", "."); }
inline std::filesystem::path sourceDir() { return envOr("KB_SOURCE_DIR", "."); }

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; gives its exit status (or -1).
inline int runCommand(const std::string& line) {
  int status = std::system(line.c_str());
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The busybox OCI image archive of tests/fixtures, built once per fixture directory.
inline std::filesystem::path fixtureImage(const std::string& name = "busybox-oci",
                                          const std::string& reference = "docker.io/library/busybox:latest") {
  std::filesystem::path dir = envOr("KB_FIXTURE_DIR", "/tmp/kb-fixtures");
  auto archive = dir / (name + ".tar");
  if (!std::filesystem::exists(archive)) {
    std::filesystem::create_directories(dir);
    auto line = "/usr/bin/python3 " + shellQuote((sourceDir() / "tests/fixtures/make_busybox_image.py").string()) +
                " " + shellQuote(dir.string()) + " --name " + shellQuote(name) + " --reference " +
                shellQuote(reference) + " >/dev/null";
    if (runCommand(line) != 0) throw std::runtime_error("fixture image script failed");
  }
  return archive;
}

class HostDaemon {
 public:
  HostDaemon() {
    char pattern[] = "/tmp/kbXXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
    previousHome_ = envOr("HOME", "");
    ::setenv("HOME", home_.c_str(), 1);
    // Its networks leave the machine's packet filter and forwarding alone: NAT networks reach
    // nothing beyond the host.
    ::setenv("HOSTSERVICE_NFT", "", 0);
    start();
  }
  ~HostDaemon() {
    container("system stop");
    if (previousHome_.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", previousHome_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  HostDaemon(const HostDaemon&) = delete;
  HostDaemon& operator=(const HostDaemon&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path dataDirectory() const { return home_ / "Library/Application Support/com.apple.container"; }
  std::filesystem::path socketPath() const { return hostservice::serviceSocketPath(dataDirectory()); }
  std::shared_ptr<hostservice::ClientFactory> clients() const { return hostservice::connect({socketPath()}); }

  // Runs `container <args>` (args are shell words) with this HOME; gives its exit status.
  int container(const std::string& args) const {
    return runCommand("HOME=" + shellQuote(home_.string()) + " " + shellQuote((binDir() / "container").string()) +
                      " " + args + " >/dev/null 2>&1");
  }

  void start() {
    if (container("system start --enable-kernel-install") != 0) throw std::runtime_error("container system start failed");
  }

  void loadImage(const std::filesystem::path& archive) {
    if (container("image load --input " + shellQuote(archive.string())) != 0)
      throw std::runtime_error("container image load failed");
  }
  void loadFixtureImage() { loadImage(fixtureImage()); }

  // Ends the daemon with SIGKILL (no clean-up of its own); start() brings it back.
  void kill() {
    std::ifstream pidFile(dataDirectory() / "hostd.pid");
    pid_t pid = 0;
    if (!(pidFile >> pid) || pid <= 0) return;
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  std::filesystem::path home_;
  std::string previousHome_;
};

}  // namespace kbtest
