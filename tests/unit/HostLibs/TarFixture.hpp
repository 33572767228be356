#pragma once
// Writes crafted tar files for unpack tests.

#include <archive.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace hostlibs_test {

class TarWriter {
 public:
  enum class Filter { none, gzip, zstd };
  explicit TarWriter(const std::filesystem::path& file, Filter filter = Filter::none);
  ~TarWriter();

  TarWriter& file(const std::string& name, const std::string& content, unsigned mode = 0644,
                  unsigned uid = 0, unsigned gid = 0, std::int64_t mtime = 1700000000,
                  const std::map<std::string, std::string>& xattrs = {});
  TarWriter& dir(const std::string& name, unsigned mode = 0755);
  TarWriter& symlink(const std::string& name, const std::string& target);
  TarWriter& hardlink(const std::string& name, const std::string& target);
  TarWriter& fifo(const std::string& name);
  TarWriter& device(const std::string& name, bool block, unsigned major, unsigned minor);
  void finish();

 private:
  archive* a_;
  bool finished_ = false;
};

// Runs a shell command and returns its exit status; output goes to `output` when given.
int run(const std::string& command, std::string* output = nullptr);

}  // namespace hostlibs_test
