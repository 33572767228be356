/*
 * Finds container and image changes by comparing each listing with the last good one and turns the
 * differences into Docker events. run() drives everything: a round publishes the events found in
 * the round before, lists containers and then images, collects new differences in `pending`,
 * sleeps, and only then makes the new listings the baseline. The transition functions are pure
 * comparisons of two maps, while publish() asks the broadcaster, through the IDs from dedupIDs(),
 * whether the same event already went out. The two baselines are independent, so a failed listing
 * of one kind does not hold up the other.
 */
#include "Events/ExternalEventWatcher.hpp"

#include "Http/MemoryTrim.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <optional>
#include <set>

#include "Events/EventBroadcaster.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ExecManager.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"

namespace keelbridge {
namespace {

// Every status other than `running` counts as not running, so a move between two such statuses
// gives no event.
bool isRunning(const hostservice::ContainerSnapshot& snapshot) {
  return snapshot.status == hostservice::RuntimeStatus::running;
}

bool isDNSSidecar(const hostservice::ContainerSnapshot& snapshot) {
  auto it = snapshot.configuration.labels.find("keelbridge.role");
  return it != snapshot.configuration.labels.end() && it->second == "dns";
}

// References of these forms get no tag, pull or untag event, but imageTransitions() still counts
// their digests as present.
bool skippedReference(const std::string& reference) {
  return reference.starts_with("untagged@") || reference.find("<none>") != std::string::npos;
}

// The actor ID is the same hex ID that keys ContainerMap. For "destroy" the snapshot is the last
// one seen, as the container is no longer listed.
DockerEvent containerEvent(const hostservice::ContainerSnapshot& snapshot, const char* action,
                           const std::map<std::string, std::string>& extraAttributes = {}) {
  const auto& config = snapshot.configuration;
  return DockerEvent::simpleEvent(DockerContainerID::hexId(snapshot), "container", action, config.image.reference,
                                  config.id, LabelNormalization::restore(config.labels), extraAttributes);
}

// A file system of the container reported errors since the last look.
bool filesystemFailed(const hostservice::ContainerSnapshot& snapshot, const hostservice::ContainerSnapshot* before) {
  // A null `before` means a container not seen in the previous listing, so an error it already has
  // counts as new. A lasting error is reported once, even if its text changes; it is reported
  // again only after a listing without it.
  return snapshot.filesystemError && (!before || !before->filesystemError);
}

// `id` is the reference for "pull" and the digest for "tag", "untag" and "delete".
DockerEvent imageEvent(const std::string& id, const char* action, const std::string& name) {
  return DockerEvent::make(id, "image", action, {{"name", name}});
}

bool isCancelled(const boost::system::system_error& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

}  // namespace

ExternalEventWatcher::ExternalEventWatcher(std::shared_ptr<EventBroadcaster> broadcaster,
                                           std::shared_ptr<hostservice::ClientFactory> clients,
                                           ImageLister listImages, std::shared_ptr<spdlog::logger> logger,
                                           std::chrono::milliseconds interval)
    : broadcaster_(std::move(broadcaster)),
      clients_(std::move(clients)),
      listImages_(std::move(listImages)),
      logger_(logger ? std::move(logger) : namedLogger("keelbridge.events")),
      interval_(interval) {}

// A colon separates a tag only when no slash follows it: "localhost:5000/app" comes back whole,
// because its colon precedes a port, while "localhost:5000/app:2" gives "localhost:5000/app".
std::string ExternalEventWatcher::repositoryName(const std::string& reference) {
  if (auto at = reference.find('@'); at != std::string::npos) return reference.substr(0, at);
  if (auto colon = reference.rfind(':'); colon != std::string::npos &&
                                         reference.find('/', colon) == std::string::npos) {
    return reference.substr(0, colon);
  }
  return reference;
}

// Only the two end states are compared, so a container that stopped and started again between
// polls gives nothing, and one that vanished while running gives "destroy" without "die". A new
// container that is already running gives "create" and then "start".
std::vector<DockerEvent> ExternalEventWatcher::containerTransitions(const ContainerMap& previous,
                                                                    const ContainerMap& current) {
  std::vector<DockerEvent> events;
  for (const auto& [id, snapshot] : current) {
    auto before = previous.find(id);
    if (before != previous.end()) {
      bool wasRunning = isRunning(before->second);
      if (isRunning(snapshot) && !wasRunning) events.push_back(containerEvent(snapshot, "start"));
      if (!isRunning(snapshot) && wasRunning) events.push_back(containerEvent(snapshot, "die"));
    } else {
      events.push_back(containerEvent(snapshot, "create"));
      if (isRunning(snapshot)) events.push_back(containerEvent(snapshot, "start"));
    }
    if (filesystemFailed(snapshot, before != previous.end() ? &before->second : nullptr))
      events.push_back(containerEvent(snapshot, filesystemErrorAction, {{"error", *snapshot.filesystemError}}));
  }
  for (const auto& [id, snapshot] : previous) {
    if (!current.contains(id)) events.push_back(containerEvent(snapshot, "destroy"));
  }
  return events;
}

// If "app:1" goes from digest D1 to D2, the result is a "pull" of "app:1", plus a "delete" of D1
// when no other reference holds it. If "app:2" newly appears with the already known D1, the result
// is a "tag".
std::vector<DockerEvent> ExternalEventWatcher::imageTransitions(const ImageMap& previous, const ImageMap& current) {
  std::set<std::string> previousDigests, currentDigests;
  for (const auto& [reference, digest] : previous) previousDigests.insert(digest);
  for (const auto& [reference, digest] : current) currentDigests.insert(digest);

  std::vector<DockerEvent> events;
  for (const auto& [reference, digest] : current) {
    if (skippedReference(reference)) continue;
    auto before = previous.find(reference);
    if (before != previous.end() && before->second == digest) continue;
    // Only a new reference can be a "tag"; an existing one that changed digest is a "pull" even
    // when the new digest was already present.
    if (before == previous.end() && previousDigests.contains(digest)) {
      events.push_back(imageEvent(digest, "tag", reference));
    } else {
      events.push_back(imageEvent(reference, "pull", repositoryName(reference)));
    }
  }
  for (const auto& [reference, digest] : previous) {
    if (!skippedReference(reference) && !current.contains(reference)) {
      events.push_back(imageEvent(digest, "untag", reference));
    }
  }
  // Sets of digests make this one "delete" per image, however many references it had, and none
  // while any reference, skipped ones included, still holds the digest.
  for (const auto& digest : previousDigests) {
    if (!currentDigests.contains(digest)) events.push_back(imageEvent(digest, "delete", digest));
  }
  return events;
}

// A pull may have been published under a shorter name, so that form is checked too:
// "docker.io/library/nginx:1" also yields "nginx:1", and "docker.io/team/app:1" yields
// "team/app:1". The "/library/" prefix must be tested first, since the plain registry prefix
// matches it as well and would leave "library/nginx:1".
std::vector<std::string> ExternalEventWatcher::dedupIDs(const DockerEvent& event) {
  std::vector<std::string> ids{event.Actor.ID};
  if (event.Type == "image" && event.Action == "pull") {
    const std::string official = std::string(defaultRegistryDomain) + "/library/";
    const std::string registry = std::string(defaultRegistryDomain) + "/";
    if (event.Actor.ID.starts_with(official)) {
      ids.push_back(event.Actor.ID.substr(official.size()));
    } else if (event.Actor.ID.starts_with(registry)) {
      ids.push_back(event.Actor.ID.substr(registry.size()));
    }
  }
  return ids;
}

// One match on any of the IDs drops the event. Published events are moved from, so the list is
// cleared before it is filled again.
void ExternalEventWatcher::publish(std::vector<DockerEvent>& pending) {
  for (auto& event : pending) {
    bool duplicate = false;
    for (const auto& id : dedupIDs(event)) {
      if (broadcaster_->emittedRecently(id, event.Action, dedupWindowSeconds)) duplicate = true;
    }
    if (!duplicate) broadcaster_->broadcast(std::move(event));
  }
  pending.clear();
}

boost::asio::awaitable<void> ExternalEventWatcher::run() {
  std::optional<ContainerMap> previousContainers;
  std::optional<ImageMap> previousImages;
  std::vector<DockerEvent> pending;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Ends the loop on a cancellation that no awaited call reported; events still pending are then
    // dropped.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    // Publishing one round late gives the server's own event for the same change time to be
    // recorded first. With the 5 s interval, a change just after a poll is found about 5 s later
    // and published about 10 s later, still inside the 12 s window; a longer interval needs a
    // longer window.
    publish(pending);

    // Starting from the old baseline means a failed listing leaves it as it was, so changes made
    // meanwhile are found by the next listing that succeeds.
    std::optional<ContainerMap> currentContainers = previousContainers;
    try {
      auto containers = clients_->containers();  // a new client for each listing
      auto listed = co_await containers->list();
      ContainerMap current;
      for (auto& snapshot : listed) {
        // Left out of the map, a sidecar causes neither "create" nor "destroy".
        if (isDNSSidecar(snapshot)) continue;
        // std::move is only a cast here; the snapshot is moved inside emplace, after hexId() has
        // read it.
        current.emplace(DockerContainerID::hexId(snapshot), std::move(snapshot));
      }
      // Empty until a first listing succeeds, so containers that already exist are not announced
      // as created. Exec instances are forgotten in this round, without waiting for the delayed
      // publication.
      if (previousContainers) {
        for (auto& event : containerTransitions(*previousContainers, current)) pending.push_back(std::move(event));
        // A container that went, whoever removed it, takes its exec instances with it.
        for (const auto& [id, snapshot] : *previousContainers)
          if (!current.contains(id)) ExecManager::shared().forgetContainer(snapshot.configuration.id);
      }
      currentContainers = std::move(current);
    } catch (const boost::system::system_error& error) {
      // Cancellation must end the coroutine; any other failure is logged and the round goes on to
      // the images.
      if (isCancelled(error)) co_return;
      logger_->debug("External container event poll failed: {}", error.what());
    } catch (const std::exception& error) {
      logger_->debug("External container event poll failed: {}", error.what());
    }

    std::optional<ImageMap> currentImages = previousImages;
    try {
      std::vector<hostservice::ImageRecord> listed;
      // Without a lister the client's own list is used, with no filtering here.
      if (listImages_) {
        listed = co_await listImages_();
      } else {
        auto images = clients_->images();
        listed = co_await images->list();
      }
      ImageMap current;
      for (const auto& image : listed) current.emplace(image.reference, image.digest());
      if (previousImages) {
        for (auto& event : imageTransitions(*previousImages, current)) pending.push_back(std::move(event));
      }
      currentImages = std::move(current);
    } catch (const boost::system::system_error& error) {
      if (isCancelled(error)) co_return;
      logger_->debug("External image event poll failed: {}", error.what());
    } catch (const std::exception& error) {
      logger_->debug("External image event poll failed: {}", error.what());
    }

    // A poll over many containers builds much more than it keeps.
    Http::MemoryTrim::process().workEnded();
    // The interval runs from the end of the listings, so a full round takes the interval plus the
    // listing time.
    timer.expires_after(interval_);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled during the sleep
    }
    previousContainers = std::move(currentContainers);
    previousImages = std::move(currentImages);
  }
}

}  // namespace keelbridge
