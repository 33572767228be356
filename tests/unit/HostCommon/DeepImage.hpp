#pragma once
// An ext4 image holding a tree far deeper than a stack holds frames for.

#include <hostservice/ext4/Ext4.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace hosttest {

// "a/a/…/a", `depth` directories deep.
inline std::string chain(int depth) {
  std::string p;
  for (int i = 0; i < depth; ++i) p += i ? "/a" : "a";
  return p;
}

// Makes `image` with chain(depth) below its root and, in the deepest directory, a file "f" that
// holds `bottom`. debugfs makes it a directory at a time from the one before: the formatter names
// its entries by their whole paths.
inline void makeDeepImage(const std::filesystem::path& image, int depth, const std::string& bottom) {
  {
    hostservice::ext4::Formatter f(image, {.minimumSize = (depth + 256) * 8192ull,
                                           .inodes = static_cast<std::uint64_t>(depth) + 1024});
    f.close();
  }
  auto content = image;
  content += ".bottom";
  auto script = image;
  script += ".debugfs";
  std::ofstream(content) << bottom;
  {
    std::ofstream commands(script);
    for (int i = 0; i < depth; ++i) commands << "mkdir a\ncd a\n";
    commands << "write " << content.string() << " f\n";
  }
  const auto command = "/usr/sbin/debugfs -w -f '" + script.string() + "' '" + image.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("debugfs could not make " + image.string());
  std::filesystem::remove(content);
  std::filesystem::remove(script);
}

}  // namespace hosttest
