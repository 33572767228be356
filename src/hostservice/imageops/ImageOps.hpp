#pragma once
// Image transfer over the daemon's content store: pull, push, save to an OCI image layout,
// and registry login. Blocking (registry traffic and file copies): run these off event
// loops. Blob paths are made only from validated digests; a blob enters the store only
// whole and verified (written beside its place, then renamed).

#include <hostservice/ImageTransfer.hpp>
#include <hostservice/detail/AtomicFile.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::imageops {

// What transfer needs of the image store.
class ContentStore {
 public:
  virtual ~ContentStore() = default;
  // content/blobs/sha256 of the data directory: one file per blob, named by its hex digest.
  virtual std::filesystem::path blobDirectory() const = 0;
  // notFound when no image has the reference.
  virtual ImageRecord get(const std::string& reference) const = 0;
  // Names the descriptor (whose blobs are stored) `reference`, replacing an earlier one.
  virtual void setReference(const std::string& reference, const nlohmann::json& descriptor) = 0;
  // While the token lives, the store's clean-up removes no blob (a pull names its blobs last).
  virtual std::shared_ptr<void> keepNewContent() { return nullptr; }
};

class ImageTransfer {
 public:
  // `dataDirectory` holds the keychain whose credentials pull and push present.
  ImageTransfer(ContentStore& store, std::filesystem::path dataDirectory);

  // Fetches the reference's manifest for `platform` with its configuration and layers
  // (at most options.maxConcurrentDownloads at a time), then names it. Nothing half-written
  // stays in the store on failure.
  ImageRecord pull(const std::string& reference, const Platform& platform, const PullOptions& options = {});
  void push(const std::string& reference, const PushOptions& options = {});
  // OCI image layout of the images, in the order of the references (annotated with their
  // names); only the platform's manifest when one is given.
  void save(const std::vector<std::string>& references, const std::optional<Platform>& platform,
            const std::filesystem::path& directory);

 private:
  std::filesystem::path blobPath(const std::string& digest) const;  // the store's, validated
  std::filesystem::path existingBlob(const std::string& digest) const;  // notFound when missing
  std::string readBlob(const std::string& digest) const;
  // Stores a document unless the store holds it whole; its folder's sync is left to `later`.
  void putBlob(const std::string& digest, const std::string& bytes, detail::FolderSyncs& later) const;

  ContentStore& store_;
  std::filesystem::path dataDirectory_;
};

// Checks the credentials against the registry (a ping with basic authentication) and
// stores them in the keychain of `dataDirectory` under the server's host. The password is
// never logged. `server` may carry a scheme and a path ("https://index.docker.io/v1/").
void login(const std::string& server, const std::string& username, const std::string& password,
           RegistrySchemeKind scheme, const std::filesystem::path& dataDirectory);

// Runs work(0..count-1) on at most `width` threads (clamped to 1..kMaxConcurrentTransfers).
// After a failure no new item starts; the first failure is rethrown once all have ended.
void runConcurrently(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work);

// The keychain key of a server text: host[:port], without scheme or path; the public
// registry's names map to "docker.io".
std::string registryKey(std::string server);

}  // namespace hostservice::imageops
