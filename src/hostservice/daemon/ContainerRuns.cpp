/*
 * Looks after a run from outside it: opens its published ports, records its exit, and gives ports
 * and networks back. The runtime's exit callbacks hold weak references and post their work to the
 * daemon's io context, where the records and remembered exits are changed. watchRun hooks the
 * container and releasePortsOnExit the init process of one boot, while waitExit turns such a
 * callback into something a coroutine can await.
 */
#include "Containers.hpp"

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

namespace hostservice::daemon {
namespace asio = boost::asio;
namespace rt = hostservice::runtime;

// After every run: record the exit status, and delete an auto-remove container.
void ContainerService::watchRun(const RecordPtr& record) {
  // Weak, because the record owns the container and the container holds this callback; a strong
  // reference would keep both alive for good.
  std::weak_ptr<Record> weak = record;
  std::weak_ptr<rt::Container> container = record->runtime;
  auto& io = daemon_.io();
  record->runtime->onExit([this, weak, container, &io](int status) {
    auto run = container.lock();
    const bool oomKilled = run && run->oomKilled();
    asio::post(io, [this, weak, status, oomKilled] {
      auto r = weak.lock();
      if (!r || r->removed) return;
      r->lastExitStatus = status;
      r->finished = std::chrono::system_clock::now();
      r->oomKilled = oomKilled;
      r->stopping = false;
      recordLater(r);
      if (r->options.autoRemove) {
        const auto& id = r->configuration.id;
        // `second` is true for a new id only, so an id that comes again gets its new status
        // without a second place in the order.
        if (autoRemovedExits_.insert_or_assign(id, status).second) autoRemovedOrder_.push_back(id);
        if (autoRemovedOrder_.size() > kAutoRemovedExits) {
          autoRemovedExits_.erase(autoRemovedOrder_.front());
          autoRemovedOrder_.pop_front();
        }
      }
      if (r->options.autoRemove)
        asio::co_spawn(daemon_.io(), removeContainer(r), [id = r->configuration.id](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            spdlog::warn("auto-remove of {} failed: {}", id, ex.what());
          }
        });
    });
  });
}

void ContainerService::forwardPorts(const RecordPtr& record) {
  // The old forwarding goes first, so that its ports are free when the same ones are opened again.
  record->forwarding.reset();
  const auto& ports = record->configuration.publishedPorts;
  if (ports.empty()) return;
  std::weak_ptr<rt::Container> weak = record->runtime;
  record->forwarding = ports_->open(record->configuration.id, ports, [weak] {
    auto container = weak.lock();
    if (!container) throw HostError(ErrorCode::notFound, "the container is gone");
    return container->networkNamespace();
  });
}

void ContainerService::releasePortsOnExit(const RecordPtr& record, rt::Process& init) {
  if (!record->forwarding) return;
  std::weak_ptr<Record> weakRecord = record;
  // Stands for the forwarding of this boot: if a later boot has replaced it, the late exit of this
  // one must not close the new ports.
  std::weak_ptr<PortForwarder::Forwarding> weakForwarding = record->forwarding;
  auto& io = daemon_.io();
  init.onExit([weakRecord, weakForwarding, &io](int) {
    asio::post(io, [weakRecord, weakForwarding] {
      auto r = weakRecord.lock();
      auto f = weakForwarding.lock();
      if (r && f && r->forwarding == f) r->forwarding.reset();
    });
  });
}

Task<int> ContainerService::waitExit(std::shared_ptr<rt::Process> process, std::optional<std::chrono::seconds> timeout) {
  auto timer = std::make_shared<asio::steady_timer>(daemon_.io());
  timer->expires_after(timeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout)
                               : std::chrono::hours(24 * 365));
  auto result = std::make_shared<std::optional<int>>();
  auto& io = daemon_.io();
  process->onExit([timer, result, &io](int status) {
    asio::post(io, [timer, result, status] {
      *result = status;
      timer->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // `ec` is not looked at: a stored status means that the process ended, an empty one that the
  // timer ran out.
  if (!*result) throw HostError(ErrorCode::timeout, "timed out waiting for process " + process->id());
  co_return **result;
}

Task<void> ContainerService::detachNetworks(std::string id, bool gone) {
  // `id` is a parameter of the coroutine and lives in its frame until the awaited job is done, so
  // the reference holds.
  auto job = [this, &id, gone] {
    try {
      if (gone)
        daemon_.networks().detachInBackground(id);
      else
        daemon_.networks().detach(id);
    } catch (const std::exception& e) {
      spdlog::warn("cannot detach {} from its networks: {}", id, e.what());
    }
  };
  co_await daemon_.offload(job);
}

}  // namespace hostservice::daemon
