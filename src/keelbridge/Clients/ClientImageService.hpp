#pragma once
// Images of the host service: list, pull, push, save, load, delete, prune and the import's
// references, with the platform each of them chooses.
//
// The service is an immutable value shared by the routes: it holds the host service's
// clients and its system configuration (loaded once at start-up) and keeps no other state,
// so any number of requests may use it at once. It has no logger of its own: every line
// goes to the logger of the calling request.

#include <hostservice/Client.hpp>
#include <hostservice/ImageTransfer.hpp>

#include "Utilities/Server/AsyncPrimitives.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

// Bridge errors of the image service; no text of their own beyond the payload, so routes
// choose the answer by kind.
class ClientImageError : public std::runtime_error {
 public:
  // usedByRunningContainer: a forced delete of an image that a running container uses.
  enum class Kind { notFound, digestReferenceNotAllowed, conflict, usedByRunningContainer };

  ClientImageError(Kind kind, std::string id, std::string container = {});
  Kind kind() const noexcept { return kind_; }
  // The id, reference or explanation the error carries.
  const std::string& id() const noexcept { return id_; }
  // usedByRunningContainer: the Docker ID of that container.
  const std::string& container() const noexcept { return container_; }

 private:
  Kind kind_;
  std::string id_;
  std::string container_;
};

// A stream of events filled by a task of its own and read by one consumer. The buffer has no
// bound; events yielded after the end are dropped. Thread-safe.
template <class T>
class AsyncEventStream {
 public:
  void yield(T value) {
    std::shared_ptr<OneShotEvent> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      buffer_.push_back(std::move(value));
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter->set();
  }
  // Ends the stream, with an error when one is given.
  void finish(std::exception_ptr error = nullptr) {
    std::shared_ptr<OneShotEvent> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter->set();
  }
  // The next event; none at a normal end; the error at an end with an error.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      std::shared_ptr<OneShotEvent> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!buffer_.empty()) {
          T value = std::move(buffer_.front());
          buffer_.pop_front();
          co_return value;
        }
        if (finished_) {
          if (error_) std::rethrow_exception(error_);
          co_return std::nullopt;
        }
        waiter_ = std::make_shared<OneShotEvent>();
        waiter = waiter_;
      }
      co_await waiter->wait();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> buffer_;
  bool finished_ = false;
  std::exception_ptr error_;
  std::shared_ptr<OneShotEvent> waiter_;
};

// One event of a pull stream.
struct PullProgress {
  enum class Kind { message, downloading, extracting };
  Kind kind = Kind::message;
  std::string message;        // message
  std::int64_t current = 0;   // downloading, extracting: bytes done
  std::int64_t total = 0;     // downloading, extracting: bytes expected
  bool operator==(const PullProgress&) const = default;
};

// Sums the byte events of a pull and lets at most one pair through per interval, except the
// pair that completes the count. Thread-safe (one mutex).
class PullByteCounter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PullByteCounter(Clock::duration emitInterval);
  // Applies one batch; gives (current, total) when the batch held byte events and the
  // throttle lets it through.
  std::optional<std::pair<std::int64_t, std::int64_t>> apply(const std::vector<hostservice::ProgressEvent>& batch);
  std::optional<std::pair<std::int64_t, std::int64_t>> apply(const std::vector<hostservice::ProgressEvent>& batch,
                                                             Clock::time_point now);

 private:
  bool shouldEmitNow(Clock::time_point now) const;
  std::mutex mutex_;
  std::int64_t current_ = 0;
  std::int64_t total_ = 0;
  std::optional<Clock::time_point> lastEmit_;
  Clock::duration emitInterval_;
};

// The outcome of one image delete.
struct ImageDeletionResult {
  std::string untagged;                       // the removed reference
  std::string digest;                         // the image's index digest
  std::optional<std::string> deletedDigest;   // = digest when no reference to it remains
  bool operator==(const ImageDeletionResult&) const = default;
};

class ImageDeletionStore {
 public:
  virtual ~ImageDeletionStore() = default;
  // References of every stored image whose index digest equals `digest`.
  virtual boost::asio::awaitable<std::vector<std::string>> refsForDigest(std::string digest) = 0;
  // The Docker ID of a running container whose image has that digest or one of those
  // references, or none. By default none.
  virtual boost::asio::awaitable<std::optional<std::string>> runningContainerUsing(std::string digest,
                                                                                  std::vector<std::string> references);
};

// Over the host service's full image list (system images included); with a container client,
// over its containers too.
class LiveImageDeletionStore final : public ImageDeletionStore {
 public:
  explicit LiveImageDeletionStore(std::shared_ptr<hostservice::ImageClient> images,
                                  std::shared_ptr<hostservice::ContainerClient> containers = nullptr)
      : images_(std::move(images)), containers_(std::move(containers)) {}
  boost::asio::awaitable<std::vector<std::string>> refsForDigest(std::string digest) override;
  boost::asio::awaitable<std::optional<std::string>> runningContainerUsing(std::string digest,
                                                                          std::vector<std::string> references) override;

 private:
  std::shared_ptr<hostservice::ImageClient> images_;
  std::shared_ptr<hostservice::ContainerClient> containers_;
};

struct ImagePruneResult {
  std::vector<ImageDeletionResult> results;
  std::int64_t spaceReclaimed = 0;
};

// One name that a load gave an image: the store's reference of a loaded image, or a further tag
// of its archive entry, added after the store load.
struct LoadedImageName {
  std::string reference;
  std::string digest;  // the image's digest
  bool addedTag = false;
  bool operator==(const LoadedImageName&) const = default;
};

struct ImageImportResult {
  std::string reference;  // as stored ("untagged@<digest>" without a name)
  std::string digest;
};

// The most bytes an import body, and the layer it expands to, may hold.
inline constexpr std::int64_t maxImportSize = 8589934592;

class ClientImageProtocol {
 public:
  using Filters = std::map<std::string, std::vector<std::string>>;
  using Logger = std::shared_ptr<spdlog::logger>;

  virtual ~ClientImageProtocol() = default;
  virtual boost::asio::awaitable<std::vector<hostservice::ImageRecord>> list(bool includeSystemImages) = 0;
  virtual boost::asio::awaitable<std::shared_ptr<AsyncEventStream<PullProgress>>> pull(
      std::string image, std::optional<std::string> tag, hostservice::Platform platform, Logger logger) = 0;
  virtual boost::asio::awaitable<std::shared_ptr<AsyncEventStream<std::string>>> push(
      std::string reference, std::optional<hostservice::Platform> platform, Logger logger) = 0;
  virtual boost::asio::awaitable<ImagePruneResult> prune(Filters filters, Logger logger) = 0;
  virtual boost::asio::awaitable<std::vector<LoadedImageName>> load(std::filesystem::path tarballPath,
                                                                    hostservice::Platform platform,
                                                                    std::filesystem::path appSupport, Logger logger) = 0;
  virtual boost::asio::awaitable<std::filesystem::path> save(std::vector<std::string> references,
                                                             std::optional<hostservice::Platform> platform,
                                                             std::filesystem::path appSupport, Logger logger) = 0;
  virtual boost::asio::awaitable<std::filesystem::path> exportTarball(std::vector<std::string> resolvedReferences,
                                                                      std::optional<hostservice::Platform> platform,
                                                                      std::filesystem::path appSupport,
                                                                      Logger logger) = 0;
  virtual boost::asio::awaitable<ImageImportResult> importImage(std::filesystem::path tarPath,
                                                                std::optional<std::string> repo,
                                                                std::optional<std::string> tag,
                                                                std::optional<std::string> message,
                                                                std::vector<std::string> changes,
                                                                hostservice::Platform platform,
                                                                std::filesystem::path appSupport, Logger logger) = 0;
  // Stored reference -> index digest, system images left out; empty when the list fails.
  virtual boost::asio::awaitable<std::map<std::string, std::string>> digestsByReference() = 0;
};

class ClientImageService final : public ClientImageProtocol {
 public:
  ClientImageService(std::shared_ptr<hostservice::ClientFactory> clients,
                     std::shared_ptr<const hostservice::SystemConfiguration> containerSystemConfig);

  // Without system images, the builder and init images are left out (a digest reference of
  // them stays).
  boost::asio::awaitable<std::vector<hostservice::ImageRecord>> list(bool includeSystemImages) override;
  // Throws while the reference is built; later failures end the stream.
  boost::asio::awaitable<std::shared_ptr<AsyncEventStream<PullProgress>>> pull(
      std::string image, std::optional<std::string> tag, hostservice::Platform platform, Logger logger) override;
  // Throws for a reference that cannot be normalised, is not stored (notFound) or whose index
  // cannot be read; later failures end the stream after one explanatory line.
  boost::asio::awaitable<std::shared_ptr<AsyncEventStream<std::string>>> push(
      std::string reference, std::optional<hostservice::Platform> platform, Logger logger) override;
  // Deletes unused images (dangling only, unless "dangling" says otherwise), narrowed by
  // "label" and "until". Throws only when the image or container list cannot be read.
  boost::asio::awaitable<ImagePruneResult> prune(Filters filters, Logger logger) override;
  // Loads a Docker save archive or an OCI layout archive; gives the names of the loaded images in
  // order, each entry's further RepoTags right after its image.
  boost::asio::awaitable<std::vector<LoadedImageName>> load(std::filesystem::path tarballPath,
                                                            hostservice::Platform platform,
                                                            std::filesystem::path appSupport, Logger logger) override;
  // The Docker save archive of the images, each named by reference or by an ID the server shows
  // for it; the caller removes the archive's directory.
  boost::asio::awaitable<std::filesystem::path> save(std::vector<std::string> references,
                                                     std::optional<hostservice::Platform> platform,
                                                     std::filesystem::path appSupport, Logger logger) override;
  boost::asio::awaitable<std::filesystem::path> exportTarball(std::vector<std::string> resolvedReferences,
                                                              std::optional<hostservice::Platform> platform,
                                                              std::filesystem::path appSupport,
                                                              Logger logger) override;
  // One-layer image from a root file-system tar (plain or compressed), configured by the change
  // instructions and stored under the resolved reference, or untagged without one.
  boost::asio::awaitable<ImageImportResult> importImage(std::filesystem::path tarPath, std::optional<std::string> repo,
                                                        std::optional<std::string> tag,
                                                        std::optional<std::string> message,
                                                        std::vector<std::string> changes,
                                                        hostservice::Platform platform,
                                                        std::filesystem::path appSupport, Logger logger) override;
  boost::asio::awaitable<std::map<std::string, std::string>> digestsByReference() override;

  // Removes one reference (name, full or short ID, digest). notFound when it resolves to no
  // image, conflict for an ID of an image with several references.
  static boost::asio::awaitable<ImageDeletionResult> remove(std::string id, hostservice::ImageClient& images,
                                                            ImageDeletionStore& imageStore);
  // The forced form: an ID of an image with several references removes all of them, in list
  // order, and with them the content (one result per reference; the last carries
  // deletedDigest). usedByRunningContainer while a running container uses that image; any
  // other name deletes as remove() does.
  static boost::asio::awaitable<std::vector<ImageDeletionResult>> removeForced(std::string id,
                                                                               hostservice::ImageClient& images,
                                                                               ImageDeletionStore& imageStore);

  enum class ImportReferenceValidation { valid, digestReference, invalidFormat };
  struct ImportReferenceCheck {
    ImportReferenceValidation result = ImportReferenceValidation::valid;
    std::string message;  // invalidFormat: the parser's description
  };
  static ImportReferenceCheck validateImportReference(const std::string& repo, const std::string& tag);
  std::optional<std::string> resolveImportReference(const std::optional<std::string>& repo,
                                                    const std::optional<std::string>& tag) const;

  // The first platform of the host's OS and architecture; the only one when there is one.
  static std::optional<hostservice::Platform> defaultPlatform(const std::vector<hostservice::Platform>& available,
                                                              const hostservice::Platform& host);

  // The reference in the host service's normal form. Throws the parser's HostError.
  std::string normalize(const std::string& reference) const;

  const hostservice::SystemConfiguration& containerSystemConfig() const { return *config_; }

  // The host platform used for choices; tests may replace it.
  hostservice::Platform hostPlatform = hostservice::Platform::current();

 private:
  boost::asio::awaitable<std::vector<hostservice::Platform>> availablePlatforms(const hostservice::ImageRecord& image,
                                                                                spdlog::logger& logger) const;
  boost::asio::awaitable<std::optional<hostservice::Platform>> resolvedPushPlatform(
      const hostservice::ImageRecord& image, std::optional<hostservice::Platform> requested,
      spdlog::logger& logger) const;
  boost::asio::awaitable<std::optional<hostservice::Platform>> resolvedSavePlatform(
      const std::vector<std::string>& references, spdlog::logger& logger) const;

  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<const hostservice::SystemConfiguration> config_;
};

}  // namespace keelbridge
