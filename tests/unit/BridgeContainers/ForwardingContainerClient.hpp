/*
 * Wraps a shared host container client behind the same interface, so a subclass replaces only the
 * calls it cares about. Each override hands its arguments to the wrapped client and returns that
 * client's task unchanged. No override is a coroutine itself, so this layer adds no step when the
 * task is awaited, and exceptions pass through untouched. The wrapped client is shared: its other
 * holders see the effects of calls made here.
 */
#pragma once
// A container client that passes every call to another one; tests and benchmarks override the
// calls they watch or disturb.

#include <hostservice/Client.hpp>

#include <memory>

namespace container_test {

class ForwardingContainerClient : public hostservice::ContainerClient {
 public:
  template <class T>
  using Task = hostservice::Task<T>;
  using Snapshot = hostservice::ContainerSnapshot;
  using Process = std::shared_ptr<hostservice::ClientProcess>;

  // Every call dereferences the inner client without a check, so it must not be null.
  explicit ForwardingContainerClient(std::shared_ptr<hostservice::ContainerClient> inner) : inner_(std::move(inner)) {}

  Task<std::vector<Snapshot>> list() override { return inner_->list(); }
  Task<Snapshot> get(std::string id) override { return inner_->get(std::move(id)); }
  Task<std::vector<std::string>> create(hostservice::ContainerConfiguration c, hostservice::ContainerCreateOptions o,
                                        hostservice::Kernel k) override {
    // The arguments arrived by value and are used once, so they are moved on rather than copied
    // again.
    return inner_->create(std::move(c), std::move(o), std::move(k));
  }
  Task<Process> bootstrap(std::string id, hostservice::Stdio s, std::map<std::string, std::string> e) override {
    return inner_->bootstrap(std::move(id), std::move(s), std::move(e));
  }
  Task<Process> createProcess(std::string c, std::string p, hostservice::ProcessConfiguration pc,
                              hostservice::Stdio s) override {
    return inner_->createProcess(std::move(c), std::move(p), std::move(pc), std::move(s));
  }
  Task<void> stop(std::string id, hostservice::ContainerStopOptions o) override { return inner_->stop(std::move(id), o); }
  Task<void> kill(std::string id, std::string signal) override { return inner_->kill(std::move(id), std::move(signal)); }
  Task<void> remove(std::string id, bool force) override { return inner_->remove(std::move(id), force); }
  Task<std::int32_t> wait(std::string id) override { return inner_->wait(std::move(id)); }
  Task<void> resize(std::string id, hostservice::TerminalSize s) override { return inner_->resize(std::move(id), s); }
  Task<void> attachStdin(std::string id, hostservice::UniqueFd input) override {
    // The move passes ownership of the descriptor to the inner client; an override that needs it
    // must use it before forwarding.
    return inner_->attachStdin(std::move(id), std::move(input));
  }
  Task<std::vector<hostservice::UniqueFd>> logs(std::string id) override { return inner_->logs(std::move(id)); }
  Task<hostservice::ContainerStats> stats(std::string id) override { return inner_->stats(std::move(id)); }
  Task<hostservice::UniqueFd> dial(std::string id, std::uint16_t port) override { return inner_->dial(std::move(id), port); }
  Task<void> copyIn(std::string id, std::filesystem::path h, std::string g, std::uint32_t m, bool c,
                    std::optional<hostservice::FileOwner> o) override {
    return inner_->copyIn(std::move(id), std::move(h), std::move(g), m, c, o);
  }

 protected:
  // Protected so that an override can still forward, before or after its own work.
  std::shared_ptr<hostservice::ContainerClient> inner_;
};

}  // namespace container_test
