/*
 * Unpacks one layer over a root directory. A LayerChunks makes the tar's bytes on another thread,
 * libarchive parses them here as a tar, and a TreeWriter is handed one entry at a time on the
 * caller's thread. The writer's finish() comes after the last entry, and the chunks' total() after
 * that, since it drains the stream and is where a late read failure or a wrong digest turns into
 * an exception.
 */
#include "LayerApplier.hpp"
#include "LayerChunks.hpp"
#include "TreeWriter.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostservice::layers {
namespace fs = std::filesystem;

namespace {

struct ArchiveReader {
  archive* a = archive_read_new();
  // Only the tar format and no decompression filter: LayerChunks has decompressed the bytes
  // already.
  ArchiveReader() { archive_read_support_format_tar(a); }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  [[noreturn]] void fail(const char* what, const std::string& name) const {
    std::string message = archive_error_string(a) ? archive_error_string(a) : "unknown error";
    throw HostError(ErrorCode::internalError, std::string(what) + " layer " + name + ": " + message);
  }
};

// Every entry of the opened archive, then the directories' times.
void applyEntries(const ArchiveReader& in, TreeWriter& applier, const std::string& name, const std::function<void()>& report) {
  struct archive_entry* entry = nullptr;
  int rc;
  // ARCHIVE_WARN still comes with a usable entry, so it is applied like ARCHIVE_OK; any other code
  // ends the loop.
  while ((rc = archive_read_next_header(in.a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    report();
    applier.apply(in.a, entry);
  }
  if (rc != ARCHIVE_EOF) in.fail("cannot read", name);
  applier.finish();
}

}  // namespace

std::int64_t applyLayer(const fs::path& layer, const fs::path& root, const std::function<void(std::int64_t)>& consumed,
                        Whiteouts whiteouts, const std::optional<std::string>& digest) {
  TreeWriter applier(layer.string(), root, whiteouts);
  LayerChunks chunks(layer, digest);
  // Declared after `chunks`, so it is freed first: its read callback holds a pointer to them.
  ArchiveReader in;
  if (archive_read_open(in.a, &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) in.fail("cannot open", layer.string());
  std::int64_t reported = 0;
  auto report = [&] {
    if (!consumed) return;
    // Of the file, before decompression.
    const auto read = chunks.fileBytes();
    // Passes on differences: with fileBytes() at 3 MiB and then 5 MiB, `consumed` hears 3 MiB and
    // 2 MiB, and nothing while the count stands still.
    if (read <= reported) return;
    consumed(read - reported);
    reported = read;
  };
  applyEntries(in, applier, layer.string(), report);
  auto total = chunks.total();  // what follows the end-of-archive marker too
  report();
  return total;
}

std::int64_t applyTar(const std::string& name, TarProducer produce, const fs::path& root, Whiteouts whiteouts) {
  TreeWriter applier(name, root, whiteouts);
  LayerChunks chunks(name, std::move(produce));
  ArchiveReader in;
  if (archive_read_open(in.a, &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) in.fail("cannot open", name);
  applyEntries(in, applier, name, [] {});
  return chunks.total();
}

}  // namespace hostservice::layers
