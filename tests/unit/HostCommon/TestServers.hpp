/*
 * Starts helper servers for tests and stops them when the owning object is destroyed. Both classes
 * run a program in their constructor, read a port number from the first line it prints and offer
 * it as a loopback address. Without such a line the port stays 0 and started() is false, so a test
 * asks that before it connects. One class holds the child itself and ends it by signal; the other
 * runs a script's start and stop commands against one directory.
 */
#pragma once
// Loopback servers the host tests start from fixture scripts.

#include "TempDir.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace hosttest {

// A child process whose first output line is a port; killed (by its pid) on destruction.
class PortProcess {
 public:
  explicit PortProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so `args` must hold at least the program's path.
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      throw std::runtime_error("spawn");
    }
    // The parent's write end is closed by now, so a child that exits without printing ends the
    // read and leaves the port 0.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~PortProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PortProcess(const PortProcess&) = delete;
  PortProcess& operator=(const PortProcess&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  bool started() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A docker-registry on loopback, started and stopped with the fixture script `script`
// (registry.py) in a fresh directory under /tmp.
class LocalRegistry {
 public:
  explicit LocalRegistry(std::string script, const std::string& user = {}, const std::string& password = {})
      : script_(std::move(script)) {
    std::string cmd = kPython + " " + script_ + " start --dir " + dir_.path().string();
    if (!user.empty()) cmd += " --user " + user + " --password " + password;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {0};
    // atoi turns text that is no number into 0, which reads as not started.
    if (p && std::fgets(buf, sizeof buf, p)) port_ = static_cast<std::uint16_t>(std::atoi(buf));
    if (p) ::pclose(p);
  }
  ~LocalRegistry() {
    // Members are destroyed after this body, so the directory still exists for the stop command.
    std::system((kPython + " " + script_ + " stop --dir " + dir_.path().string()).c_str());
  }
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  std::uint16_t port() const { return port_; }
  bool started() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  inline static const std::string kPython = "/usr/bin/python3";
  std::string script_;
  TempDir dir_{"kbrg"};
  std::uint16_t port_ = 0;
};

}  // namespace hosttest
