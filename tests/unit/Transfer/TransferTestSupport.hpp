#pragma once
// Whole-file reads and writes of the transfer tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace keelbridge::test {

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the bytes, making missing parent directories.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace keelbridge::test
