#pragma once
// The host service's system configuration (config.toml in the data directory) and paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hostservice {

struct SystemConfiguration {
  struct Build {
    std::string image = "localhost/hostservice-builder:latest";
    bool rosetta = true;
  } build;
  struct Container {
    int cpus = 4;
    std::uint64_t memoryInBytes = 1024ull * 1024 * 1024;
  } container;
  struct Dns {
    std::optional<std::string> domain;
  } dns;
  struct Init {
    std::string image = "localhost/hostservice-init:latest";
  } init;
  struct Kernel {
    std::string binaryPath = "opt/kernel/vmlinux";
    std::string url;
  } kernel;
  struct Network {
    std::string subnet = "192.168.64.0/24";
  } network;
  struct Registry {
    std::string domain = "docker.io";
  } registry;
};

// The data directory: $HOME/Library/Application Support/com.apple.container (HOME, else
// the password database).
std::filesystem::path defaultDataDirectory();
// The daemon's socket inside a data directory.
std::filesystem::path serviceSocketPath(const std::filesystem::path& dataDirectory);
// Creates the data directory (with parents) private to its owner, or makes an existing one
// private: the directory 0700, the plain files directly in it 0600. Throws
// std::filesystem::filesystem_error when the directory cannot be created or restricted.
void preparePrivateDataDirectory(const std::filesystem::path& dataDirectory);

// Reads `<dataDirectory>/config.toml`. A missing file gives the defaults; a file that
// cannot be read or parsed throws HostError(invalidArgument) naming the file.
SystemConfiguration loadSystemConfiguration(const std::filesystem::path& dataDirectory);
SystemConfiguration parseSystemConfiguration(const std::string& tomlText);

}  // namespace hostservice
