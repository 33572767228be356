#pragma once
// The host service's system configuration (config.toml in the data directory) and paths.

#include <hostservice/HostSize.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

struct SystemConfiguration {
  struct Build {
    std::string image = "localhost/hostservice-builder:latest";
    bool rosetta = true;
  } build;
  // Without a [container] section: the machine's own size.
  struct Container {
    int cpus = hostProcessorCount();
    std::uint64_t memoryInBytes = hostMemoryBytes();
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

// Where the service's programs live: the directory of the running program (the daemon, the
// `container` tool and the server are installed side by side).
std::filesystem::path defaultInstallRoot();

// The configuration files, strongest first: the application root's (the data directory's)
// config.toml, then the install root's.
std::vector<std::filesystem::path> defaultConfigurationFiles(const std::filesystem::path& appRoot,
                                                             const std::filesystem::path& installRoot);

// Reads the files, strongest first; a key set in a stronger file wins, missing files are
// skipped and none at all gives the defaults. A file that cannot be read or parsed, or a
// value out of range, throws HostError(invalidArgument) naming the file.
SystemConfiguration loadSystemConfiguration(const std::vector<std::filesystem::path>& files);
// The application root's and the install root's configuration, merged (app root wins).
SystemConfiguration loadSystemConfiguration(const std::filesystem::path& appRoot,
                                            const std::filesystem::path& installRoot);
// The same with defaultInstallRoot().
SystemConfiguration loadSystemConfiguration(const std::filesystem::path& dataDirectory);
SystemConfiguration parseSystemConfiguration(const std::string& tomlText);

// A memory size: a number of bytes, optionally with a fraction and a binary unit ("512m",
// "2g", "1GiB", "1.5 GB", "4096"); case-insensitive. Nothing for other texts, for zero and
// for sizes beyond 64 bits.
std::optional<std::uint64_t> parseMemorySize(std::string_view text);

}  // namespace hostservice
