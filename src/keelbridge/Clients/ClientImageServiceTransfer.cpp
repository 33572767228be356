// Pull and push: checks before the stream exists, then a task of their own fills it.

#include "Clients/ClientImageService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Utilities/Bridge/RegistryScheme.hpp"

#include <hostservice/oci/Reference.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

namespace keelbridge {

using namespace image_service;
using hostservice::ImageRecord;
using hostservice::Platform;
using hostservice::ProgressEvent;

namespace {

// Pulls and pushes images while reporting progress on a stream that the caller reads. Both resolve
// the name and the registry scheme first, then start a detached coroutine on the caller's executor
// and return the stream at once. That coroutine turns the host's event batches into messages, byte
// counts or text lines, and must finish the stream on every path, with or without a failure, since
// nobody awaits it. A pull counts bytes with one counter for the download and another for
// unpacking, and this interval limits how often each reports.
constexpr auto kByteEmitInterval = std::chrono::milliseconds(100);

// Ends in "Original error: " because push appends the host's own error text directly to it.
constexpr const char* kMissingLayersLine =
    "Failed to push image: One or more layers are missing from the image store. This is a known "
    "limitation of the host service's image framework when working with tagged images. The tag "
    "metadata exists but the underlying layer data is not properly linked. Original error: ";

// Decimal units as a file-size display shows them ("Zero KB", "512 bytes", "1.5 MB").
std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes < 0) return fmt::format("{} bytes", bytes);
  if (bytes < 1000) return fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  int unit = 0;
  // The limit is 999.95, not 1000, because one decimal would round such a value up: 999,960,000
  // bytes becomes "1.0 GB" instead of "1000.0 MB". The bound on `unit` keeps the index inside the
  // table.
  while (value >= 999.95 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} {}", value, units[unit]);
  return fmt::format("{:.1f} {}", value, units[unit]);
}

// co_spawn keeps the moved function alive while its coroutine runs, which matters because a
// lambda's captures live in the lambda and not in the coroutine's frame. An exception that leaves
// the job is dropped by `detached`, so jobs report failures through their stream.
void spawnDetached(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> job) {
  boost::asio::co_spawn(executor, std::move(job), boost::asio::detached);
}

}  // namespace

// A true result also guarantees that event.text holds a value, so callers may dereference it
// without a check of their own.
bool image_service::isPullText(const ProgressEvent& event) {
  return event.text && (event.event == "set-description" || event.event == "set-sub-description" || event.event == "custom");
}

// Text wins over numbers, and the numbers are the event's own value: a count of 1 gives "Pushing 1
// layer", 3 gives "Pushing 3 layers", and a size of 1,500,000 gives "Uploaded 1.5 MB". An empty
// result tells push to send no line.
std::string image_service::formatPushProgress(const ProgressEvent& event) {
  const auto& kind = event.event;
  if (event.text && (isPullText(event) || kind == "set-items-name")) return *event.text;
  if (kind == "add-items" || kind == "set-items" || kind == "add-total-items" || kind == "set-total-items")
    return fmt::format("Pushing {} layer{}", event.value, event.value == 1 ? "" : "s");
  if (kind == "add-size" || kind == "set-size" || kind == "add-total-size" || kind == "set-total-size")
    return "Uploaded " + formatByteCount(event.value);
  return {};
}

PullByteCounter::PullByteCounter(Clock::duration emitInterval) : emitInterval_(emitInterval) {}

// Looks for a size event first, so the clock is read only for batches that can change the counts.
std::optional<std::pair<std::int64_t, std::int64_t>> PullByteCounter::apply(const std::vector<ProgressEvent>& batch) {
  bool counted = false;
  for (const auto& e : batch)
    counted = counted || e.event == "add-size" || e.event == "set-size" || e.event == "add-total-size" ||
              e.event == "set-total-size";
  if (!counted) {
    std::lock_guard lock(mutex_);
    return std::nullopt;
  }
  return apply(batch, Clock::now());
}

// Takes the time as an argument and applies the whole batch before deciding. With an interval of
// 100 ms, a total of 1000 and 200 added at 0 ms give (200, 1000); 300 more at 40 ms give nothing;
// 100 more at 100 ms give (600, 1000). A held-back batch is not lost, because the counts are
// running sums and the next pair includes it.
std::optional<std::pair<std::int64_t, std::int64_t>> PullByteCounter::apply(const std::vector<ProgressEvent>& batch,
                                                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool counted = false;
  for (const auto& e : batch) {
    if (e.event == "add-size") {
      current_ += e.value;
    } else if (e.event == "set-size") {
      current_ = e.value;
    } else if (e.event == "add-total-size") {
      total_ += e.value;
    } else if (e.event == "set-total-size") {
      total_ = e.value;
    } else {
      continue;
    }
    counted = true;
  }
  // lastEmit_ moves only when a pair is returned; updating it for held-back batches would let a
  // steady flow of events postpone the next report without end.
  if (!counted || !shouldEmitNow(now)) return std::nullopt;
  lastEmit_ = now;
  return std::make_pair(current_, total_);
}

// Reads the counters without locking, so the caller must hold mutex_, as apply does.
bool PullByteCounter::shouldEmitNow(Clock::time_point now) const {
  // Completion is reported at once, whatever the interval, so the last count is not held back. The
  // test for at least 1 is needed while no total is known: with a total of 0, any count would pass
  // as complete and nothing would be throttled.
  if (total_ >= 1 && current_ >= total_) return true;
  if (!lastEmit_) return true;
  return now - *lastEmit_ >= emitInterval_;
}

// A name that cannot be parsed throws here, to the caller. Failures of the transfer itself come
// later and reach the reader through the stream.
boost::asio::awaitable<std::shared_ptr<AsyncEventStream<PullProgress>>> ClientImageService::pull(
    std::string image, std::optional<std::string> tag, Platform platform, Logger logger) {
  std::string reference;
  // An empty tag counts as none. One that starts with "sha256:" pins a digest and anything else is
  // set as a tag, so both forms can arrive in the same parameter.
  if (tag && !tag->empty()) {
    auto parsed = hostservice::oci::Reference::parse(image);
    if (tag->starts_with("sha256:")) {
      parsed.setDigest(*tag);
    } else {
      parsed.setTag(*tag);
    }
    reference = normalize(parsed.toString());
  } else {
    reference = normalize(image);
  }
  logger->info("Pulling image reference: {}", reference);
  auto scheme = RegistryScheme::schemeForReference(reference, config_->dns.domain);

  auto stream = std::make_shared<AsyncEventStream<PullProgress>>();
  logger->info("Starting to pull image {} for platform {}", reference, platform.description());
  // Put on the stream before the job is spawned, so it precedes whatever the job sends.
  stream->yield({PullProgress::Kind::message, "Trying to pull " + reference, 0, 0});

  auto clients = clients_;
  auto config = config_;
  // Captures copies and shared pointers, not `this`, because pull returns long before the job ends
  // and the service may be gone by then.
  std::function<boost::asio::awaitable<void>()> job = [stream, clients, reference, platform, scheme,
                                                       logger]() -> boost::asio::awaitable<void> {
    auto transfers = clients->transfers();
    auto images = clients->images();
    auto message = [&stream](std::string text) { stream->yield({PullProgress::Kind::message, std::move(text), 0, 0}); };
    std::exception_ptr failure;
    try {
      auto download = std::make_shared<PullByteCounter>(kByteEmitInterval);
      hostservice::PullOptions options;
      options.scheme = scheme;
      options.maxConcurrentDownloads = 3;
      // Texts of a batch go out as they are, while its sizes are merged into at most one
      // downloading entry. The handler holds shared pointers, so stream and counter live as long
      // as it does.
      options.progress = [stream, download](const std::vector<ProgressEvent>& batch) {
        for (const auto& event : batch)
          if (isPullText(event)) stream->yield({PullProgress::Kind::message, *event.text, 0, 0});
        if (auto pair = download->apply(batch))
          stream->yield({PullProgress::Kind::downloading, {}, pair->first, pair->second});
      };
      // A name the pull adds goes again where the host has no room for the image.
      bool named = false;
      // Has to be asked before the pull, which adds the name itself. A failed look-up leaves
      // `named` false and does not stop the pull.
      try {
        co_await images->get(reference);
        named = true;
      } catch (...) {
      }
      auto pulled = co_await transfers->pull(reference, platform, options);
      message("Unpacking image");
      // A fresh counter, so that unpacking starts from zero and is not added to the downloaded
      // bytes.
      auto extract = std::make_shared<PullByteCounter>(kByteEmitInterval);
      hostservice::ProgressHandler extractProgress = [stream, extract](const std::vector<ProgressEvent>& batch) {
        if (auto pair = extract->apply(batch))
          stream->yield({PullProgress::Kind::extracting, {}, pair->first, pair->second});
      };
      std::exception_ptr unstored;
      try {
        co_await images->unpack(pulled, platform, extractProgress);
      } catch (const hostservice::HostError& e) {
        // Only a full disk combined with a name this pull added leads to the removal below. In the
        // other cases the error goes straight to the outer handler and the name stays.
        if (named || !isDiskFull(e)) throw;
        unstored = std::current_exception();
      }
      if (unstored) {
        // Done outside the handler because co_await is not allowed in one. A failed removal is
        // only logged, so the reader still gets the disk error as the reason.
        try {
          co_await images->remove(pulled.reference, true);
        } catch (const std::exception& e) {
          logger->warn("Cannot remove {}: {}", pulled.reference, e.what());
        }
        std::rethrow_exception(unstored);
      }
      logger->info("Successfully pulled image {} for platform {}", reference, platform.description());
      message("Image digest: " + pulled.digest());
      message("Status: Downloaded newer image for " + reference);
      stream->finish();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }

    auto text = exceptionText(failure);
    // Both conditions must hold: an arm64 request and an error text saying that the image lacks
    // the platform. Anything else, a network failure for instance, finishes the stream at once
    // with the first error.
    bool retry = platform.normalizedArchitecture() == "arm64" &&
                 text.find("does not support required platforms") != std::string::npos;
    if (!retry) {
      logger->error("Failed to pull image {}: {}", reference, text);
      stream->finish(failure);
      co_return;
    }
    Platform amd64;
    amd64.os = platform.os;
    amd64.architecture = "amd64";
    logger->info("arm64 not available for {}, retrying with amd64 (Rosetta)", reference);
    message("linux/arm64 not available \xE2\x80\x94 retrying with linux/amd64 (Rosetta)");
    std::exception_ptr retryFailure;
    try {
      // No progress handler is set here and unpack gets an empty one, so during the retry the
      // reader sees messages but no byte counts.
      hostservice::PullOptions options;
      options.scheme = scheme;
      options.maxConcurrentDownloads = 3;
      auto pulled = co_await transfers->pull(reference, amd64, options);
      hostservice::ProgressHandler none;
      co_await images->unpack(pulled, amd64, none);
      logger->info("Successfully pulled {} for amd64 (Rosetta)", reference);
      message("Image digest: " + pulled.digest());
      message("Status: Downloaded newer image for " + reference);
      stream->finish();
      co_return;
    } catch (...) {
      retryFailure = std::current_exception();
    }
    logger->error("amd64 fallback also failed for {}: {}", reference, exceptionText(retryFailure));
    // The reader gets the retry's failure; the first one shows only as the message announcing the
    // retry.
    stream->finish(retryFailure);
  };
  spawnDetached(co_await boost::asio::this_coro::executor, std::move(job));
  co_return stream;
}

// The image must exist and a platform must be settled before the stream is made, so those failures
// throw to the caller. The look-up uses the default mode, so an image ID is not accepted as a name
// here.
boost::asio::awaitable<std::shared_ptr<AsyncEventStream<std::string>>> ClientImageService::push(
    std::string reference, std::optional<Platform> platform, Logger logger) {
  auto normalized = normalize(reference);
  logger->info("Pushing image reference: {}", normalized);
  auto images = clients_->images();
  auto image = co_await existingImage(*images, normalized, *logger);
  logger->debug("Found image with reference: {}", image.reference);
  auto chosen = co_await resolvedPushPlatform(image, platform, *logger);

  auto stream = std::make_shared<AsyncEventStream<std::string>>();
  // `chosen` may be empty, in which case the push options carry no platform and the log says
  // "default".
  std::string platformText = chosen ? chosen->description() : "default";
  logger->info("Starting to push image {} for platform {}", normalized, platformText);
  logger->info("Retrieved image object with reference: {}", image.reference);
  stream->yield("Trying to push " + normalized);

  auto scheme = RegistryScheme::schemeForReference(normalized, config_->dns.domain);
  auto transfers = clients_->transfers();
  std::function<boost::asio::awaitable<void>()> job = [stream, transfers, normalized, chosen, scheme, logger,
                                                       platformText, image]() -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      hostservice::PushOptions options;
      options.scheme = scheme;
      options.platform = chosen;
      options.progress = [stream](const std::vector<ProgressEvent>& batch) {
        for (const auto& event : batch) {
          auto line = formatPushProgress(event);
          if (!line.empty()) stream->yield(std::move(line));
        }
      };
      // Pushes under the stored record's reference; the normalized name serves for the messages
      // and the scheme.
      co_await transfers->push(image.reference, options);
      logger->info("Successfully pushed image {} for platform {}", normalized, platformText);
      stream->yield("Successfully pushed " + normalized);
      stream->finish();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    auto text = exceptionText(failure);
    logger->error("Failed to push image {}: {}", normalized, text);
    // Both phrases are matched with exact case. The explanation goes in front of the original
    // text, so the host's message still reaches the reader.
    if (text.find("notFound") != std::string::npos && text.find("Content with digest") != std::string::npos) {
      stream->yield(kMissingLayersLine + text);
    } else {
      stream->yield(text);
    }
    // The error line has to be yielded before this call, so that the reader gets the text first
    // and then the end of the stream with the failure.
    stream->finish(failure);
  };
  spawnDetached(co_await boost::asio::this_coro::executor, std::move(job));
  co_return stream;
}

}  // namespace keelbridge
