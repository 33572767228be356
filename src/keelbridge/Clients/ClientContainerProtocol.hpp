#pragma once
// The container operations the routes use, behind an interface so that routes can be tested
// with a stand-in. `ClientContainerService` is the one implementation.

#include "Models/ContainerReplies.hpp"
#include "Utilities/Lifecycle/ContainerWaitCondition.hpp"
#include "Utilities/Server/DockerFilters.hpp"

#include <hostservice/Container.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keelbridge {

// The bridge's container failures. They carry no message for clients: routes pick status and
// message by kind. what() names the kind and payload, for logs.
class ClientContainerError : public std::runtime_error {
 public:
  enum class Kind { notFound, notRunning, ambiguousId, unsupportedCondition, invalidName, nameConflict, renameRequiresUnstarted };

  // The reference or container ID that found nothing.
  static ClientContainerError notFound(std::string id);
  // Kill of a container that does not run (its native ID).
  static ClientContainerError notRunning(std::string id);
  // A Docker ID prefix that several containers share: the reference as written, and their IDs.
  static ClientContainerError ambiguousId(std::string reference, std::vector<std::string> matches);
  static ClientContainerError unsupportedCondition(ContainerWaitCondition condition);
  // Rename: the requested name as the client sent it.
  static ClientContainerError invalidName(std::string name);
  // Rename: another container already has the new name.
  static ClientContainerError nameConflict(std::string name);
  // Rename of a container that has run (its native ID).
  static ClientContainerError renameRequiresUnstarted(std::string id);

  Kind kind() const noexcept { return kind_; }
  // The text payload: ID, reference or name (empty for unsupportedCondition).
  const std::string& id() const noexcept { return text_; }
  const std::string& reference() const noexcept { return text_; }
  const std::vector<std::string>& matches() const noexcept { return matches_; }
  std::optional<ContainerWaitCondition> condition() const noexcept { return condition_; }

 private:
  ClientContainerError(Kind kind, std::string text, std::vector<std::string> matches,
                       std::optional<ContainerWaitCondition> condition);

  Kind kind_;
  std::string text_;
  std::vector<std::string> matches_;
  std::optional<ContainerWaitCondition> condition_;
};

// What a container prune removed; the reclaimed space is always reported as 0.
struct ContainerPruneResult {
  ContainerPruneResult() = default;  // not an aggregate (GCC 12 and co_await)
  ContainerPruneResult(std::vector<std::string> deleted, std::int64_t reclaimed)
      : deletedContainers(std::move(deleted)), spaceReclaimed(reclaimed) {}
  std::vector<std::string> deletedContainers;  // native IDs, in order of deletion
  std::int64_t spaceReclaimed = 0;
};

class ClientContainerProtocol {
 public:
  using Container = hostservice::ContainerSnapshot;

  virtual ~ClientContainerProtocol() = default;

  // Look-up of a reference (name, native ID, Docker ID or a unique prefix of one) under the
  // look-up admission. None when nothing matches or the match is a DNS forwarder.
  virtual boost::asio::awaitable<std::optional<Container>> getContainer(std::string id) = 0;
  // The same look-up without the admission; callers that need it hold it themselves.
  virtual boost::asio::awaitable<std::optional<Container>> getContainerWithoutPreparationWait(std::string id) = 0;

  virtual boost::asio::awaitable<void> start(std::string id, std::optional<std::string> detachKeys) = 0;

  virtual boost::asio::awaitable<std::vector<Container>> list(bool showAll, DockerFilters filters) = 0;
  // The records that pass every filter; `allContainers` is where before/since find their
  // reference container.
  virtual std::vector<Container> applyFilters(const std::vector<Container>& containers, const DockerFilters& filters,
                                              const std::vector<Container>& allContainers) const = 0;

  virtual boost::asio::awaitable<void> stop(std::string id, std::optional<std::string> signal,
                                            std::optional<std::int64_t> timeout) = 0;
  virtual boost::asio::awaitable<void> kill(std::string id, std::optional<std::string> signal) = 0;
  virtual boost::asio::awaitable<void> restart(std::string id, std::optional<std::string> signal,
                                               std::optional<std::int64_t> timeout) = 0;
  virtual boost::asio::awaitable<void> deleteContainer(std::string id) = 0;
  virtual boost::asio::awaitable<void> rename(std::string id, std::string newName) = 0;
  virtual boost::asio::awaitable<Models::RESTContainerWait> wait(std::string id, ContainerWaitCondition condition) = 0;
  virtual boost::asio::awaitable<ContainerPruneResult> prune(DockerFilters filters) = 0;
  // Records the exit code of a container that was running before this server started, once its
  // init process ends (a detached watch, as a start without an attached client has).
  virtual boost::asio::awaitable<void> watchExitOf(std::string /*nativeId*/) { co_return; }
};

}  // namespace keelbridge
