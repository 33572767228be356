/*
 * Gathers what the storage tests need around the code under test: scratch directories, whole-file
 * reads and writes, tar archives written and listed through libarchive, loggers that discard or
 * capture, and a blocking runner for coroutines. writeTar turns TarEntry values into a file on
 * disk, and tarNames lists such a file again in stored order. The only state shared between
 * callers is the static logger in quietLogger. writeTar reports failure through fatal gtest
 * assertions, which leave only writeTar itself, so its caller carries on after a failure.
 */
#pragma once
// Small fixtures of the storage tests: temporary directories and crafted tar archives.

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace storage_test {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kbst-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; pattern holds
    // the real name only after the call succeeds.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    fs::remove_all(path_, ec);
  }
  // A copy would name the same directory, and the first of the two destroyed would delete it under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, so the text can be read
  // back as soon as the function returns. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One entry of a crafted archive.
struct TarEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string content;
  std::string linkTarget;  // symbolic links
  std::string hardlink;    // hard links (type AE_IFREG, no content)
  // For a directory the default 0644 counts as "not chosen" and writeTar stores 0755 instead.
  unsigned mode = 0644;
};

enum class Compression { none, gzip, zstd };

// The return type has to stay void because ASSERT_* returns without a value. The unique_ptr frees
// the archive on those early exits too.
inline void writeTar(const fs::path& path, const std::vector<TarEntry>& entries, Compression compression = Compression::none) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  if (compression == Compression::gzip) archive_write_add_filter_gzip(a.get());
  if (compression == Compression::zstd) archive_write_add_filter_zstd(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.type == AE_IFDIR && e.mode == 0644 ? 0755 : e.mode);
    // A fixed time keeps the entry headers independent of when the test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.linkTarget.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry.get(), makedev(1, 3));
    // Only a regular file with data of its own declares a size: content "abc" gives 3, while a
    // hard link, directory or symbolic link gives 0.
    archive_entry_set_size(entry.get(), e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    // libarchive status codes fall as they get worse, so this accepts a warning and stops on
    // ARCHIVE_FAILED or ARCHIVE_FATAL.
    ASSERT_GE(archive_write_header(a.get(), entry.get()), ARCHIVE_WARN) << archive_error_string(a.get());
    if (!e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing writes the end of the archive. Doing it here, before the deleter runs, lets the test
  // see an error from that last write.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Entry names of an archive, in order.
inline std::vector<std::string> tarNames(const fs::path& path) {
  std::vector<std::string> names;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  // An archive that cannot be opened gives an empty list, not a test failure.
  if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) return names;
  // The loop ends at the first result other than ARCHIVE_OK, so a damaged archive yields the names
  // read before the damage.
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(entry));
  return names;
}

// Cuts a file to `keep` bytes.
inline void truncateTo(const fs::path& path, std::uintmax_t keep) { fs::resize_file(path, keep); }

// A logger that drops everything.
inline spdlog::logger& quietLogger() {
  static spdlog::logger logger("storage-test-quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// A debug-level logger whose lines ("<level> <message>") the test reads back.
struct LogCapture {
  LogCapture() : logger("storage-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)) {
    // spdlog loggers start at info level, which would drop debug lines before they reached the
    // sink.
    logger.set_level(spdlog::level::debug);
    logger.set_pattern("%l %v");
  }
  std::string text() const { return lines.str(); }
  // Must stay declared before logger: members are built in declaration order, and the sink keeps a
  // reference to this stream.
  std::ostringstream lines;
  spdlog::logger logger;
};

// Runs one coroutine to completion on a fresh loop and gives its value.
template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context ioc;
  // use_future stores the coroutine's value or exception, so get() below rethrows in the test
  // whatever the body threw.
  auto future = boost::asio::co_spawn(ioc, std::move(body), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace storage_test
