#include "Containers.hpp"
#include "BuildAttach.hpp"

#include "ImageStore.hpp"
#include "Transport.hpp"

#include <hostservice/Parsers.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/Runtime.hpp>

namespace hostservice::daemon {

// An image's snapshot, unpacked first where it was not, mounted read-only in the builder below
// a running build's staging, held until that build ends (attachForBuild).
void ContainerService::addAttachImageRoute() {
  auto& d = daemon_;
  d.addRoute("containerAttachImage", [this, &d](Request& req) -> Task<Reply> {
    auto attach = BuildAttach::parse(req.body, d.options().dataDirectory);
    auto record = find(attach.id);
    co_return co_await attachForBuild(d, record->runtime, std::move(attach), buildHolds_);
  });
}

}  // namespace hostservice::daemon
