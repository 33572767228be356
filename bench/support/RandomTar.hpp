#pragma once
// A pax tar of random, incompressible files, for the benchmarks that unpack or apply one.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kbbench {

// xorshift64: the same numbers on every run.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// The size of the `index`th file of a tree of many small files, some medium and a few large
// ones: every hundredth 8-24 MiB, every tenth 64 KiB-1 MiB, the rest 512 B-16 KiB.
inline std::uint64_t mixedSize(Random& random, int index) {
  if (index % 100 == 0) return (8u << 20) + random.next() % (16u << 20);
  if (index % 10 == 0) return (64u << 10) + random.next() % (1u << 20);
  return 512 + random.next() % (16u << 10);
}

class RandomTar {
 public:
  RandomTar(const std::filesystem::path& file, Random& random) : random_(random) {
    archive_write_set_format_pax_restricted(a_);
    archive_write_open_filename(a_, file.c_str());
  }
  ~RandomTar() {
    archive_write_close(a_);
    archive_write_free(a_);
  }
  RandomTar(const RandomTar&) = delete;
  RandomTar& operator=(const RandomTar&) = delete;

  // A directory ('d'), a symlink to `link` ('l'), or a file of `size` random bytes ('f', at
  // most 32 MiB).
  void add(const std::string& name, char type, std::uint64_t size = 0, const std::string& link = {}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_mode(e, type == 'd' ? 040755 : type == 'l' ? 0120777 : 0100644);
    if (type == 'l') archive_entry_set_symlink(e, link.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_size(e, type == 'f' ? static_cast<la_int64_t>(size) : 0);
    archive_write_header(a_, e);
    archive_entry_free(e);
    if (type != 'f') return;
    for (std::uint64_t i = 0; i < (size + 7) / 8; ++i) buffer_[i] = random_.next();
    archive_write_data(a_, buffer_.data(), size);
    contentBytes += size;
  }

  std::uint64_t contentBytes = 0;  // of the files added

 private:
  archive* a_ = archive_write_new();
  Random& random_;
  std::vector<std::uint64_t> buffer_ = std::vector<std::uint64_t>((32u << 20) / 8);
};

}  // namespace kbbench
