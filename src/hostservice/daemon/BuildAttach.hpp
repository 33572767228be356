#pragma once
// Base images of a build mounted read-only in the builder, held for as long as the build runs.

#include "Daemon.hpp"

#include <hostservice/Platform.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/UniqueFd.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hostservice::runtime {
class Container;
}

namespace hostservice::daemon {

// One request to attach an image: to the builder only, below the staging of a build that runs.
struct BuildAttach {
  std::string id;
  ImageRecord image;
  Platform platform;
  std::string destination;
  UniqueFd lock;  // the build's, open
  // Throws invalidArgument for another container, a stage or destination that is not one of the
  // builder's stagings, invalidState when that build does not run.
  static BuildAttach parse(const json& body, const std::filesystem::path& dataDirectory);
};

// Holds that last while their build's lock is held; looked at every kLookEvery.
class BuildHolds {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{250};
  void keep(boost::asio::any_io_executor executor, UniqueFd lock, std::shared_ptr<void> hold);

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<UniqueFd, std::shared_ptr<void>>> held;
    bool watching = false;
  };
  static Task<void> watch(std::weak_ptr<State> state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Unpacks the image's snapshot where it is not and mounts its stack in `builder`; the snapshot
// stays held until the build ends. Gives the directories of the stack's layers, the top first.
Task<Reply> attachForBuild(Daemon& d, std::shared_ptr<runtime::Container> builder, BuildAttach attach,
                           BuildHolds& holds);

}  // namespace hostservice::daemon
