// Extraction of a 10,000-file archive: ArchiveUtility::extract against `tar -x` in the same
// run, best of a few alternating rounds. Prints both times and the speed ratio (target >= 0.7).
//
//   bench_archive [files=10000] [rounds=5]

#include "Utilities/Bridge/ArchiveUtility.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 100 files per directory, 256 to 4 KiB each.
void makeArchive(const fs::path& path, int files) {
  // One entry object serves the whole archive: each directory header goes out before the files
  // under it, and closing at the end writes what the format still owes after the last file.
  auto* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  std::string content(4096, 'x');
  // The step of 31 is 5 modulo 26, so the letters run a, f, k, p and so on, and the pattern
  // repeats after 26 bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 31) % 26);
  auto* entry = archive_entry_new();
  for (int i = 0; i < files; ++i) {
    // Files 0, 100, 200 and so on open a new directory, so 10,000 files give d0 to d99, and the
    // directory precedes its files in the stream.
    if (i % 100 == 0) {
      archive_entry_clear(entry);
      archive_entry_set_pathname(entry, ("d" + std::to_string(i / 100)).c_str());
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      archive_write_header(a, entry);
    }
    // Clearing drops the directory type and mode, or the previous file's fields, before the entry
    // is used again.
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, ("d" + std::to_string(i / 100) + "/f" + std::to_string(i)).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 1700000000, 0);
    // The remainder keeps sizes between 256 and 4095, within the 4096 bytes of content that the
    // write below reads from. File 40 gives 3880 % 3840 = 40, so 296 bytes.
    std::size_t size = 256 + static_cast<std::size_t>(i * 97) % 3840;
    // A tar header states the length of the data after it, so the size has to be set before the
    // header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), size);
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

template <class F>
double seconds(F body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/kbbench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path root = pattern;
  auto tar = root / "tree.tar";
  makeArchive(tar, files);

  // The large start values give way to the first measured round.
  double bestOurs = 1e9, bestTar = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto ours = root / ("ours" + std::to_string(round));
    auto theirs = root / ("tar" + std::to_string(round));
    // tar -C needs an existing directory. It is made outside the timed call.
    fs::create_directories(theirs);
    bestOurs = std::min(bestOurs, seconds([&] { keelbridge::ArchiveUtility::extract(tar, ours); }));
    auto line = "tar -xf '" + tar.string() + "' -C '" + theirs.string() + "'";
    // This time includes starting the shell and the tar process, besides the extraction itself.
    bestTar = std::min(bestTar, seconds([&] {
                         if (std::system(line.c_str()) != 0) std::fprintf(stderr, "tar failed\n");
                       }));
    // Removing both trees outside the timers gives the next round fresh targets and keeps only one
    // pair on disk.
    fs::remove_all(ours);
    fs::remove_all(theirs);
  }
  fs::remove_all(root);
  std::printf("files=%d rounds=%d\n", files, rounds);
  std::printf("ArchiveUtility::extract  best %.3f s  (%.0f files/s)\n", bestOurs, files / bestOurs);
  std::printf("tar -x                   best %.3f s  (%.0f files/s)\n", bestTar, files / bestTar);
  // Above 1 means extract was faster. For example, 0.7 s for tar against 1.0 s for extract gives
  // 0.70.
  std::printf("speed ratio (tar time / our time): %.2f  (target >= 0.70)\n", bestTar / bestOurs);
  return 0;
}
