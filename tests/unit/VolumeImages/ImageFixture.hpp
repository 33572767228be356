#pragma once
// Small ext4 images for tests: made by mke2fs in a private directory, checked with e2fsck.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "hostservice/ext4/Ext4.hpp"

namespace volumetest {

namespace fs = std::filesystem;

// Output and exit status of a shell command.
inline std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbvolimgXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh image of `megabytes` MiB with the given mke2fs feature list.
  fs::path makeImage(const std::string& name, int megabytes = 8,
                     const std::string& features = "^64bit,^metadata_csum", const std::string& extra = "") {
    auto path = dir_ / name;
    auto [rc, out] = run("truncate -s " + std::to_string(megabytes) + "M " + path.string() +
                         " && /sbin/mke2fs -q -F -t ext4 -b 4096 -O " + features + " " + extra + " " + path.string());
    EXPECT_EQ(rc, 0) << out;
    return path;
  }

  // e2fsck in read-only mode finds nothing to fix (but that no directory names a balloon).
  static void expectClean(const fs::path& image) {
    std::string out;
    EXPECT_TRUE(hostservice::ext4::checkedSound(image, out)) << out;
  }

  // debugfs command output (read-only).
  static std::string debugfs(const fs::path& image, const std::string& command) {
    return run("/sbin/debugfs -R '" + command + "' " + image.string()).second;
  }

  fs::path dir_;
};

}  // namespace volumetest
