#pragma once
// The wire form of builderd (one JSON object per line each way) and the checking of what a
// request names: every request is data. A path it gives must lie beneath the build's own folders,
// reached from a descriptor of the folder without following a link or stepping out of it; a value
// that reaches buildah's command line can never read there as an option.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace builderd {

// Writes `message` as one line; false once the client has gone.
bool sendLine(int fd, const nlohmann::json& message);

// The longest line a client may send (a request, an answer to a question of the build's).
inline constexpr std::size_t kLineBytes = std::size_t{1} << 20;

// The next line the client sends; throws Refused for one longer than kLineBytes.
nlohmann::json readRequestLine(int fd);
// Why a line longer than kLineBytes is refused.
std::string lineTooLong();

// A request refused, with the reason.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folders a build request may name, each top opened once: the share the host stages builds in
// (`share`: a build's folder is an entry of it, but for the builder's own) and builderd's storage
// (`storage`: the build's staging, where the host mounts its bases' snapshots).
class BuildFolders {
 public:
  BuildFolders(const std::filesystem::path& share, const std::filesystem::path& storage);
  ~BuildFolders();
  BuildFolders(const BuildFolders&) = delete;
  BuildFolders& operator=(const BuildFolders&) = delete;

  // `request` (a build operation) checked; gives it with its paths as they were resolved. Throws
  // Refused with the reason.
  nlohmann::json checkBuild(const nlohmann::json& request) const;
  // The bases the client gave for the build of the folder `name`, checked as a request's.
  nlohmann::json checkBases(const nlohmann::json& bases, const std::string& name) const;
  // The name of the build folder that holds the destination of a checked request.
  static std::string buildName(const nlohmann::json& checked);

 private:
  std::filesystem::path share_, storage_;
  int shareFd_ = -1, storageFd_ = -1;
};

}  // namespace builderd
