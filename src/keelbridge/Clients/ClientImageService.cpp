/*
 * Lists, deletes and prunes images through the host service's image client, picks platforms for
 * push and save, and checks the names given to imports. Deletion runs through one path: an ID or
 * reference is resolved, the references to drop are chosen, and then they are removed and
 * unreferenced blobs are cleaned up. Prune first selects candidates by use, dangling state, labels
 * and age, and then sends each through that same path unforced. An ImageDeletionStore answers
 * which references share a digest and which running container uses it. Many read failures only
 * skip the image or platform concerned, so one damaged image doesn't stop the rest.
 */
#include "Clients/ClientImageService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"
#include "Utilities/Images/ImageIndexEntries.hpp"
#include "Utilities/Server/MobyBool.hpp"
#include "Utilities/Server/WorkFiles.hpp"

#include <hostservice/oci/Reference.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <set>

namespace keelbridge {

namespace image_service {

// Created on first use and shared by all callers. It has two threads, so further work queues until
// one of them is free.
boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::filesystem::path makeWorkingDirectory(bool upperCase) {
  auto name = boost::uuids::to_string(boost::uuids::random_generator()());
  // The parameter is an unsigned char because toupper is undefined for negative values, which a
  // plain char may hold.
  if (upperCase) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  auto path = WorkFiles::root() / name;
  // Creates the work root as well if it is missing, and throws on failure. The random name keeps
  // concurrent callers apart; the caller removes the directory when done.
  std::filesystem::create_directories(path);
  return path;
}

// Meant for clean-up paths, where a second error must not hide the first: the error_code overload
// reports failures without throwing, and they are dropped.
void removeWorkingDirectory(const std::filesystem::path& directory) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// Recognizes the condition by the system's own message text within the host error. A used-up disk
// quota counts the same as a full disk.
bool isDiskFull(const hostservice::HostError& error) {
  const auto& text = error.message();
  return text.find(std::strerror(ENOSPC)) != std::string::npos || text.find(std::strerror(EDQUOT)) != std::string::npos;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  // Text made only of blanks has no first character to keep. This test also protects the length
  // calculation below from npos.
  if (first == std::string::npos) return {};
  // For "  ab " the first kept position is 2 and the last is 3, giving a length of 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isAttestation(const nlohmann::json& descriptor) { return ImageIndexEntries::isAttestation(descriptor); }

std::optional<hostservice::Platform> descriptorPlatform(const nlohmann::json& descriptor) {
  return ImageIndexEntries::entryPlatform(descriptor);
}

const nlohmann::json& manifestsOf(const nlohmann::json& index) { return ImageIndexEntries::manifestsOf(index); }

// Every failed look-up ends as notFound, whatever its cause, and is logged first. The client and
// logger are references, so the caller must keep them alive while awaiting.
boost::asio::awaitable<hostservice::ImageRecord> existingImage(hostservice::ImageClient& images, std::string reference,
                                                               spdlog::logger& logger, ImageLookup lookup) {
  std::optional<hostservice::ImageRecord> image;
  try {
    if (lookup == ImageLookup::referenceOrID) {
      // This mode also accepts an image ID; the other one takes the text strictly as a reference.
      image = co_await ImageIDResolver::get(reference, images);
    } else {
      image = co_await images.get(reference);
    }
  } catch (...) {
  }
  if (!image) {
    logger.error("Image not found: {}", reference);
    throw ClientImageError(ClientImageError::Kind::notFound, reference);
  }
  co_return std::move(*image);
}

}  // namespace image_service

using namespace image_service;
using hostservice::ImageRecord;
using hostservice::Platform;

namespace {

constexpr const char* kDetailsFailure = "Failed to get details for image";
constexpr const char* kDeleteFailure = "Failed to delete image";

const char* kindName(ClientImageError::Kind kind) {
  switch (kind) {
    case ClientImageError::Kind::notFound: return "notFound";
    case ClientImageError::Kind::digestReferenceNotAllowed: return "digestReferenceNotAllowed";
    case ClientImageError::Kind::conflict: return "conflict";
    case ClientImageError::Kind::usedByRunningContainer: return "usedByRunningContainer";
  }
  // Reached only for a value outside the enumeration. Leaving default out of the switch lets the
  // compiler warn when a new kind is not handled.
  return "unknown";
}

// The image's OCI index; a failure is logged as "<failureText> <reference>: <error>".
boost::asio::awaitable<std::optional<nlohmann::json>> readIndex(hostservice::ImageClient& images,
                                                               const ImageRecord& image, spdlog::logger& logger,
                                                               const char* failureText) {
  // A failure is logged and turned into nullopt, which the prune loops take as a sign to skip the
  // image.
  std::exception_ptr failure;
  try {
    co_return co_await images.index(image);
  } catch (...) {
    failure = std::current_exception();
  }
  logger.warn("{} {}: {}", failureText, image.reference, exceptionText(failure));
  co_return std::nullopt;
}

// Seconds since 1970 of an internet date-time ("2024-01-02T03:04:05.5Z", "...+02:00").
std::optional<double> parseDateTime(const std::string& text, bool fractional) {
  // The %n stores how many characters were read. A full "2024-01-02T03:04:05" has 19, so the check
  // refuses fields written with fewer digits, such as "2024-1-2T03:04:05", which sscanf alone
  // would accept.
  int year, month, day, hour, minute, second, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  std::size_t pos = 19;
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    if (!fractional) return std::nullopt;
    // At least one digit must follow the point. The digits are read as a decimal fraction, so ".5"
    // gives 0.5 and ".05" gives 0.05.
    std::size_t start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return std::nullopt;
    fraction = std::stod("0." + text.substr(start, pos - start));
  }
  int offset = 0;
  // A zone is required and must end the text: either "Z" or a sign with hh:mm. The length test
  // comes before the access to text[pos + 3], which keeps that index in bounds.
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // "+02:00" gives 7200 seconds. Local time is ahead of UTC by that much, so the result
    // subtracts it.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Days from civil (proleptic Gregorian).
  int y = year - (month <= 2);
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. An era is 400 years, after which the calendar repeats; the adjustment
  // for negative years makes the division round down.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Day of the March-based year: 1 March gives (0 + 2) / 5 + 0 = 0, and 1 January gives (153 * 10
  // + 2) / 5 + 0 = 306.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 1 March of year 0 to 1 January 1970.
  // For that date y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
  double days = era * 146097.0 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second + fraction - offset;
}

std::optional<double> parseDateTime(const std::string& text) {
  if (auto t = parseDateTime(text, true)) return t;
  return parseDateTime(text, false);
}

// Tries a date first and then a plain number of seconds since 1970. The number must fill the whole
// text, so "10m" is refused, as are "inf" and "nan".
std::optional<double> parseUntil(const std::string& text) {
  if (auto t = parseDateTime(text)) return t;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool labelsMatch(const nlohmann::json& configuration, const std::vector<std::string>& wanted) {
  // Stays null when the configuration has no label object or an empty one. Any wanted label then
  // fails, while an empty wanted list still passes.
  const nlohmann::json* labels = nullptr;
  if (configuration.contains("config") && configuration["config"].is_object()) {
    auto it = configuration["config"].find("Labels");
    if (it != configuration["config"].end() && it->is_object() && !it->empty()) labels = &*it;
  }
  for (const auto& value : wanted) {
    if (!labels) return false;
    auto eq = value.find('=');
    // For a bare key eq is npos, so substr returns the whole text and only the presence of the
    // label is tested.
    auto key = value.substr(0, eq);
    auto it = labels->find(key);
    if (it == labels->end()) return false;
    // The value must be a JSON string equal to everything after the first "="; a label of another
    // JSON type never matches.
    if (eq != std::string::npos && !(it->is_string() && it->get<std::string>() == value.substr(eq + 1))) return false;
  }
  return true;
}

}  // namespace

// The base class is initialized before the members, so the message still reads id before it is
// moved into id_.
ClientImageError::ClientImageError(Kind kind, std::string id, std::string container)
    : std::runtime_error(std::string(kindName(kind)) + ": " + id),
      kind_(kind),
      id_(std::move(id)),
      container_(std::move(container)) {}

ClientImageService::ClientImageService(std::shared_ptr<hostservice::ClientFactory> clients,
                                       std::shared_ptr<const hostservice::SystemConfiguration> containerSystemConfig)
    : clients_(std::move(clients)), config_(std::move(containerSystemConfig)) {}

// Fills in the configured registry domain, so that different spellings of one reference become the
// same text. It can throw on text that is no reference; prune catches that.
std::string ClientImageService::normalize(const std::string& reference) const {
  return hostservice::oci::Reference::normalizeText(reference, config_->registry.domain);
}

boost::asio::awaitable<std::vector<ImageRecord>> ClientImageService::list(bool includeSystemImages) {
  auto client = clients_->images();
  auto images = co_await client->list();
  if (includeSystemImages) co_return images;
  std::vector<ImageRecord> kept;
  for (auto& image : images) {
    auto reference = trimmed(image.reference);
    // The builder and init images count as system images only when named exactly as configured. A
    // reference pinned by digest is never hidden.
    bool system = reference.find("@sha256:") == std::string::npos &&
                  (reference == config_->build.image || reference == config_->init.image);
    if (!system) kept.push_back(std::move(image));
  }
  co_return kept;
}

// A single platform is taken even if it isn't the host's: an image with only linux/amd64 yields
// that on an arm64 host too. With several, only the host's own will do, and nullopt says that
// there is no clear choice. Architectures are compared in normalized form, so different spellings
// agree.
std::optional<Platform> ClientImageService::defaultPlatform(const std::vector<Platform>& available,
                                                            const Platform& host) {
  if (available.empty()) return std::nullopt;
  if (available.size() == 1) return available.front();
  for (const auto& p : available) {
    if (p.os == host.os && p.normalizedArchitecture() == host.normalizedArchitecture()) return p;
  }
  return std::nullopt;
}

// An index may list platforms whose content was never fetched. Reading each manifest tells them
// apart: a platform whose manifest fails to load is logged at debug level and left out. A failure
// to read the index itself goes to the caller.
boost::asio::awaitable<std::vector<Platform>> ClientImageService::availablePlatforms(const ImageRecord& image,
                                                                                     spdlog::logger& logger) const {
  auto images = clients_->images();
  auto index = co_await images->index(image);
  std::vector<Platform> platforms;
  for (const auto& descriptor : manifestsOf(index)) {
    // Attestation entries describe another manifest and are not something to run, so they don't
    // count as platforms.
    if (isAttestation(descriptor)) continue;
    auto platform = descriptorPlatform(descriptor);
    if (!platform) continue;
    std::exception_ptr failure;
    try {
      co_await images->manifest(image, *platform);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger.debug("Skipping unavailable platform {} for {}: {}", platform->description(), image.reference,
                   exceptionText(failure));
      continue;
    }
    platforms.push_back(*platform);
  }
  co_return platforms;
}

boost::asio::awaitable<std::optional<Platform>> ClientImageService::resolvedPushPlatform(
    const ImageRecord& image, std::optional<Platform> requested, spdlog::logger& logger) const {
  // An explicit platform is passed on without checking that the image has it.
  if (requested) co_return requested;
  auto available = co_await availablePlatforms(image, logger);
  co_return defaultPlatform(available, hostPlatform);
}

// Finds one platform that fits all references. If any image can't be read, has no clear default,
// or differs from the others, the result is nullopt; the same goes for an empty list.
boost::asio::awaitable<std::optional<Platform>> ClientImageService::resolvedSavePlatform(
    const std::vector<std::string>& references, spdlog::logger& logger) const {
  std::optional<Platform> common;
  auto images = clients_->images();
  for (const auto& reference : references) {
    std::optional<Platform> chosen;
    try {
      auto image = co_await images->get(reference);
      auto available = co_await availablePlatforms(image, logger);
      chosen = defaultPlatform(available, hostPlatform);
    } catch (...) {
      chosen.reset();
    }
    if (!chosen) co_return std::nullopt;
    // The first image sets the platform, and each later one has to agree with it.
    if (!common) {
      common = chosen;
    } else if (!(*common == *chosen)) {
      co_return std::nullopt;
    }
  }
  co_return common;
}

boost::asio::awaitable<std::vector<std::string>> LiveImageDeletionStore::refsForDigest(std::string digest) {
  auto images = co_await images_->list();
  std::vector<std::string> references;
  for (const auto& image : images)
    if (image.digest() == digest) references.push_back(image.reference);
  co_return references;
}

// Default for stores that know nothing about containers: no use is ever reported.
boost::asio::awaitable<std::optional<std::string>> ImageDeletionStore::runningContainerUsing(std::string,
                                                                                            std::vector<std::string>) {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> LiveImageDeletionStore::runningContainerUsing(
    std::string digest, std::vector<std::string> references) {
  // A store built without a container client can't look, so it answers as if no container used the
  // image.
  if (!containers_) co_return std::nullopt;
  for (const auto& container : co_await containers_->list()) {
    if (container.status != hostservice::RuntimeStatus::running) continue;
    const auto& image = container.configuration.image;
    // A container can match in two ways: by the digest it was made from, which still holds after a
    // tag has moved, or by the text of its image reference.
    bool uses = image.descriptor.is_object() && image.descriptor.value("digest", "") == digest;
    uses = uses || std::find(references.begin(), references.end(), image.reference) != references.end();
    if (uses) co_return DockerContainerID::hexId(container);
  }
  co_return std::nullopt;
}

namespace {

// Removes the references one by one, then the blobs nothing refers to any more.
boost::asio::awaitable<std::vector<ImageDeletionResult>> removeReferences(std::vector<std::string> references,
                                                                          std::string digest,
                                                                          hostservice::ImageClient& images,
                                                                          ImageDeletionStore& imageStore) {
  std::vector<ImageDeletionResult> results;
  for (auto& reference : references) {
    co_await images.remove(reference, false);
    // The reference is moved into its result only after the removal has used it.
    results.push_back(ImageDeletionResult{std::move(reference), digest, std::nullopt});
  }
  // Clean-up is best effort: the references are already gone, so a failure here must not make the
  // deletion look failed.
  try {
    co_await images.cleanupOrphanedBlobs();
  } catch (...) {
  }
  std::vector<std::string> remaining;
  try {
    remaining = co_await imageStore.refsForDigest(digest);
  } catch (...) {
    remaining.clear();
  }
  // The digest counts as deleted only when no reference to it is left. With tags a and b on one
  // image, removing a reports just the reference, and removing b later reports the digest too.
  if (remaining.empty() && !results.empty()) results.back().deletedDigest = digest;
  co_return results;
}

// Removes the image `id` names. An ID that several references name is refused unless forced;
// forced, every one of them goes, unless a running container uses the image.
boost::asio::awaitable<std::vector<ImageDeletionResult>> removeImage(const std::string& id,
                                                                     hostservice::ImageClient& images,
                                                                     ImageDeletionStore& imageStore, bool force) {
  std::optional<ImageIDResolver::Resolved> resolved;
  try {
    resolved = co_await ImageIDResolver::resolve(id, images);
  } catch (...) {
  }
  // An error during the look-up ends here as well, so the caller sees notFound for it.
  if (!resolved) throw ClientImageError(ClientImageError::Kind::notFound, id);
  auto digest = resolved->image.digest();
  std::vector<std::string> references{resolved->image.reference};
  // A name removes just that one reference, even if others share the digest. An ID stands for the
  // image itself, so its other references have to be considered.
  if (resolved->byID) {
    auto all = co_await imageStore.refsForDigest(digest);
    // With two tags on one image, an unforced removal by ID is refused as a conflict. Forced, both
    // tags go, but only after no running container was found using the image.
    if (all.size() >= 2) {
      if (!force) throw ClientImageError(ClientImageError::Kind::conflict, id);
      if (auto container = co_await imageStore.runningContainerUsing(digest, all))
        throw ClientImageError(ClientImageError::Kind::usedByRunningContainer, id, *container);
      references = std::move(all);
    }
  }
  co_return co_await removeReferences(std::move(references), digest, images, imageStore);
}

}  // namespace

boost::asio::awaitable<ImageDeletionResult> ClientImageService::remove(std::string id,
                                                                       hostservice::ImageClient& images,
                                                                       ImageDeletionStore& imageStore) {
  auto results = co_await removeImage(id, images, imageStore, false);
  // There is always a first result: removeImage hands over at least one reference, and
  // removeReferences either throws or returns one result for each.
  co_return std::move(results.front());
}

boost::asio::awaitable<std::vector<ImageDeletionResult>> ClientImageService::removeForced(
    std::string id, hostservice::ImageClient& images, ImageDeletionStore& imageStore) {
  co_return co_await removeImage(id, images, imageStore, true);
}

// Works in two passes. The first one only chooses, so the counts per digest rest on a list that
// doesn't change; the second measures and deletes.
boost::asio::awaitable<ImagePruneResult> ClientImageService::prune(Filters filters, Logger logger) {
  auto images = clients_->images();
  auto candidatesList = co_await list(false);
  auto containerClient = clients_->containers();
  auto containers = co_await containerClient->list();

  // In use: the normalised reference of every container's image, so another spelling of the
  // same reference still counts.
  auto canonical = [this](const std::string& reference) {
    // A reference that can't be normalized is compared by its raw text, so one odd name doesn't
    // stop the prune.
    try {
      return normalize(reference);
    } catch (const std::exception&) {
      return reference;
    }
  };
  // And the digest of every container's image: the last reference to the content a container
  // was made from stays (a dangling image a container still runs from; its content would not go).
  std::set<std::string> inUse;
  std::set<std::string> digestsInUse;
  for (const auto& container : containers) {
    const auto& image = container.configuration.image;
    inUse.insert(canonical(image.reference));
    if (image.descriptor.is_object()) digestsInUse.insert(image.descriptor.value("digest", ""));
  }

  // Counts down as references are chosen, which tells when only the last one to some content is
  // left.
  std::map<std::string, int> references;  // per digest, those not yet chosen
  for (const auto& image : candidatesList) ++references[image.digest()];

  auto dangling = filters.find("dangling");
  auto label = filters.find("label");
  auto until = filters.find("until");
  // Image configurations are read only when a filter needs them.
  bool needsConfig = label != filters.end() || until != filters.end();

  std::vector<ImageRecord> candidates;
  for (const auto& image : candidatesList) {
    auto readable = co_await readIndex(*images, image, *logger, kDetailsFailure);
    if (!readable) continue;
    if (inUse.count(canonical(image.reference))) continue;
    bool isDangling = image.reference.find("<none>") != std::string::npos ||
                      image.reference.find("@sha256:") != std::string::npos;
    // Without the filter only dangling images are chosen. A value of true does the same, a value
    // of false opens the choice to tagged images as well, and a filter without values chooses
    // nothing.
    if (dangling == filters.end()) {
      if (!isDangling) continue;
    } else if (dangling->second.empty()) {
      continue;
    } else if (MobyBool::parse(dangling->second.front()).value_or(false) && !isDangling) {
      continue;
    }

    if (needsConfig) {
      std::optional<nlohmann::json> configuration;
      auto index = co_await readIndex(*images, image, *logger, kDetailsFailure);
      if (!index) continue;
      // Takes the configuration of the first platform that can be read. A platform whose
      // configuration isn't available is passed over for the next one.
      for (const auto& descriptor : manifestsOf(*index)) {
        auto platform = descriptorPlatform(descriptor);
        if (!platform) continue;
        try {
          configuration = co_await images->config(image, *platform);
        } catch (...) {
          continue;
        }
        break;
      }
      if (configuration) {
        if (label != filters.end() && !labelsMatch(*configuration, label->second)) continue;
        if (until != filters.end()) {
          // An image without a creation date is treated as made in 1970, so any later until value
          // includes it.
          std::string created = "1970-01-01T00:00:00Z";
          if (configuration->contains("created") && (*configuration)["created"].is_string())
            created = (*configuration)["created"].get<std::string>();
          auto createdAt = parseDateTime(created);
          // A date that is present but unreadable is different from a missing one: the age is
          // unknown, so the image stays.
          if (!createdAt) {
            logger->warn("Failed to parse image creation date: {}", created);
            continue;
          }
          // Being older than one of the limits is enough. Unreadable limits are logged and
          // ignored, and if none can be read the image is kept.
          bool before = false;
          for (const auto& value : until->second) {
            auto limit = parseUntil(value);
            if (!limit) {
              logger->warn("Failed to parse until timestamp: {}", value);
              continue;
            }
            if (*createdAt < *limit) {
              before = true;
              break;
            }
          }
          if (!before) continue;
        }
      }
    }
    // Comes after all other tests, because the count may only drop for images that are really
    // chosen. If a container's content has two references, the first is chosen and the count falls
    // from 2 to 1; the second then meets the limit and stays.
    if (digestsInUse.count(image.digest())) {
      if (references[image.digest()] <= 1) continue;
      --references[image.digest()];
    }
    candidates.push_back(image);
  }

  ImagePruneResult result;
  // Built without a container client. That is enough, since the removals below are not forced and
  // so never ask for running containers.
  LiveImageDeletionStore store(images);
  for (const auto& image : candidates) {
    auto index = co_await readIndex(*images, image, *logger, kDeleteFailure);
    if (!index) continue;
    // Measured before the deletion, because the manifests may be gone afterwards.
    std::int64_t size = 0;
    std::exception_ptr failure;
    for (const auto& descriptor : manifestsOf(*index)) {
      if (isAttestation(descriptor)) continue;
      auto platform = descriptorPlatform(descriptor);
      if (!platform) continue;
      nlohmann::json manifest;
      try {
        // A platform whose manifest can't be read is skipped and adds nothing to the size.
        manifest = co_await images->manifest(image, *platform);
      } catch (...) {
        continue;
      }
      // A missing or non-integer size counts as 0, so incomplete metadata lowers the total but
      // doesn't fail the prune.
      auto sizeOf = [](const nlohmann::json& d) -> std::int64_t {
        return d.is_object() && d.contains("size") && d["size"].is_number_integer() ? d["size"].get<std::int64_t>() : 0;
      };
      // A platform's share is the manifest itself, its config blob and all its layers.
      size += sizeOf(descriptor);
      if (manifest.contains("config")) size += sizeOf(manifest["config"]);
      if (manifest.contains("layers") && manifest["layers"].is_array())
        for (const auto& layer : manifest["layers"]) size += sizeOf(layer);
    }
    std::optional<ImageDeletionResult> deleted;
    try {
      deleted = co_await remove(image.reference, *images, store);
    } catch (...) {
      failure = std::current_exception();
    }
    // One failed deletion is logged, and the prune goes on with the next image.
    if (!deleted) {
      logger->warn("{} {}: {}", kDeleteFailure, image.reference, exceptionText(failure));
      continue;
    }
    // Space is freed only when the last reference goes. For an image with two chosen references,
    // the first removal adds nothing and the second adds the size once.
    if (deleted->deletedDigest) result.spaceReclaimed += size;
    result.results.push_back(std::move(*deleted));
  }
  co_return result;
}

namespace {

// The repository with its tag; a tag that is a digest joins with "@".
std::string importCandidate(const std::string& repo, const std::string& tag) {
  // For repository "app", tag "1.0" gives "app:1.0", while a tag that begins with "sha256:" gives
  // "app@sha256:...", which the parser then recognizes as a digest reference.
  if (tag.empty()) return repo;
  return repo + (tag.starts_with("sha256:") ? "@" : ":") + tag;
}

}  // namespace

ClientImageService::ImportReferenceCheck ClientImageService::validateImportReference(const std::string& repo,
                                                                                    const std::string& tag) {
  if (repo.empty()) return {};
  auto candidate = importCandidate(repo, tag);
  try {
    auto parsed = hostservice::oci::Reference::parse(candidate);
    // Parsing the joined text finds a digest in either place, whether it came in the repository or
    // in the tag.
    if (parsed.digest()) return {ImportReferenceValidation::digestReference, {}};
  } catch (const std::exception& e) {
    return {ImportReferenceValidation::invalidFormat, e.what()};
  }
  return {};
}

std::optional<std::string> ClientImageService::resolveImportReference(const std::optional<std::string>& repo,
                                                                      const std::optional<std::string>& tag) const {
  // An import without a repository is allowed and simply gets no name; a tag given alone is
  // ignored.
  if (!repo || repo->empty()) return std::nullopt;
  auto tagText = tag.value_or("");
  // Only the digest case is refused here, as an import can't promise the digest its content will
  // have. A malformed name isn't turned into a ClientImageError but goes on to normalize.
  if (validateImportReference(*repo, tagText).result == ImportReferenceValidation::digestReference)
    throw ClientImageError(ClientImageError::Kind::digestReferenceNotAllowed, *repo);
  return normalize(tagText.empty() ? *repo : *repo + ":" + tagText);
}

}  // namespace keelbridge
