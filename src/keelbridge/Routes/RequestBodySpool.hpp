#pragma once
// A request body copied to a file without blocking the event loop.

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "Http/Request.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"

#include <memory>

namespace keelbridge {

struct BodySpoolLimit {
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
  std::string what;  // names the body in the 413 text
};

// Whether the file reaches the disk before the spool returns.
enum class SpoolDurability {
  cached,
  synced,  // each batch's write-back starts as it is written; the file is synced before it is closed
};

// Copies the body into `file` (created 0600, or truncated) in arrival order, gathering pieces of
// up to 1 MiB and writing them in order on `pool` while more arrive (up to 8 MiB ahead); gives the byte count. Past `limit.bytes` it throws
// HttpError 413 "<what> body exceeds the <bytes>-byte limit" (the chunk that crosses it is not
// written); the body's or the file's error otherwise.
Http::awaitable<std::uint64_t> spoolBodyToFile(Http::Request& request, std::filesystem::path file,
                                               boost::asio::thread_pool& pool, BodySpoolLimit limit,
                                               SpoolDurability durability = SpoolDurability::cached);

// The sync and close of a spooled file, going on after its bytes are written.
class SpoolSync {
 public:
  // Completes once the file is synced and closed; throws what failed.
  Http::awaitable<void> wait();

 private:
  friend Http::awaitable<struct SpooledBody> spoolBodyToFileSyncing(Http::Request&, std::filesystem::path,
                                                                    boost::asio::thread_pool&, BodySpoolLimit);
  OneShotEvent done_;
  std::exception_ptr failure_;
};

struct SpooledBody {
  std::uint64_t bytes = 0;
  std::shared_ptr<SpoolSync> sync;
};

// spoolBodyToFile with SpoolDurability::synced that returns once every byte is written: the
// file's sync and close start at once on `pool`, and `sync->wait()` gives their outcome, so that
// work which only reads the file may overlap them.
Http::awaitable<SpooledBody> spoolBodyToFileSyncing(Http::Request& request, std::filesystem::path file,
                                                    boost::asio::thread_pool& pool, BodySpoolLimit limit);

}  // namespace keelbridge
