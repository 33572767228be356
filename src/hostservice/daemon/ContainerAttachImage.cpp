#include "Containers.hpp"

#include "ImageStore.hpp"
#include "Transport.hpp"

#include <hostservice/Parsers.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/Runtime.hpp>

namespace hostservice::daemon {

// An image's snapshot, unpacked first where it was not, mounted read-only in the running
// container at `destination` (runtime::Container::attachReadOnly); gives the directories of its
// stack's layers, the top first. The builder takes its base images so.
void ContainerService::addAttachImageRoute() {
  auto& d = daemon_;
  d.addRoute("containerAttachImage", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto image = require<ImageRecord>(req.body, "image");
    auto platform = require<Platform>(req.body, "platform");
    auto destination = requireString(req.body, "destination");
    auto container = record->runtime;
    auto& images = d.images();
    auto job = [container, image, platform, destination, &images] {
      auto held = images.holdSnapshot(image, platform);
      auto snapshot = images.unpack(image, platform).source;
      return container->attachReadOnly(ext4::layerStack(snapshot), destination);
    };
    Reply r;
    r.body["layers"] = co_await d.offload(job);
    co_return r;
  });
}

}  // namespace hostservice::daemon
