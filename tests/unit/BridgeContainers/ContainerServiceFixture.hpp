#pragma once
// A container service over the in-memory host, with short polling intervals, its own data
// directory, hosts-file root and pre-start staging.

#include "Clients/ClientContainerService.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include "../Bridge/BridgeTestSupport.hpp"

#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/fake/FakeHost.hpp>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

namespace container_test {

using namespace bridge_test;
using keelbridge::ClientContainerError;
using keelbridge::ClientContainerService;
using hostservice::ContainerSnapshot;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::RuntimeStatus;
using Kind = ClientContainerError::Kind;
using Labels = std::map<std::string, std::string>;

inline ContainerSnapshot snapshot(const std::string& id, RuntimeStatus status = RuntimeStatus::stopped,
                                  Labels labels = {}) {
  ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.image.reference = "docker.io/library/busybox:latest";
  s.configuration.labels = std::move(labels);
  s.status = status;
  return s;
}

inline ClientContainerService::Timing fastTiming() {
  ClientContainerService::Timing t;
  t.exitCodePoll = std::chrono::milliseconds(2);
  t.gracePoll = std::chrono::milliseconds(2);
  t.removedPoll = std::chrono::milliseconds(2);
  t.exitWaitRetryDelay = std::chrono::milliseconds(1);
  return t;
}

// A fresh loop that lives until the process ends: work finished on the service's blocking
// pool hands its result back through the loop's executor, so the loop must outlive that
// thread's last touch of it (in the server the loops live as long as the process).
inline asio::io_context& keptLoop() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<asio::io_context>> loops;
  std::lock_guard lock(mu);
  return *loops.emplace_back(std::make_unique<asio::io_context>());
}

// Runs one call on a fresh loop until the call itself is done (a start leaves its exit-code
// watcher behind, never run again). Bounded at 30 s.
template <class T>
T run(asio::awaitable<T> body) {
  auto& ioc = keptLoop();
  auto future = asio::co_spawn(ioc, std::move(body), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("call did not finish within 30 s");
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  return future.get();
}

// The kind of ClientContainerError that `body` throws, or none.
template <class T>
std::optional<ClientContainerError> containerError(asio::awaitable<T> body) {
  try {
    run(std::move(body));
  } catch (const ClientContainerError& e) {
    return e;
  }
  return std::nullopt;
}

class ContainerServiceTest : public ::testing::Test {
 protected:
  ContainerServiceTest() {
    keelbridge::PreStartInjectionStore::shared().configure(dir.path() / "data", spdlog::default_logger());
    std::filesystem::create_directories(dir.path() / "data" / "containers");
    std::filesystem::create_directories(dir.path() / "hosts");
  }

  ClientContainerService::Options options() {
    ClientContainerService::Options o;
    o.timing = fastTiming();
    o.dataDirectory = dir.path() / "data";
    o.hostsRoot = dir.path() / "hosts";
    return o;
  }

  void add(ContainerSnapshot s) { host->addContainer(std::move(s)); }

  // Parks a staged file for a container.
  void stage(const std::string& id, const std::string& guestPath) { stageText(id, guestPath, "hello", 0644); }
  void stageText(const std::string& id, const std::string& guestPath, const std::string& text, std::uint32_t mode,
                 std::uint32_t owner = 0) {
    auto source = dir.path() / "source.txt";
    std::ofstream(source, std::ios::trunc) << text;
    keelbridge::PreStartInjectionStore::shared().stage(id, guestPath, source, mode, owner, owner + 1);
  }

  std::filesystem::path containerDirectory(const std::string& id) { return dir.path() / "data" / "containers" / id; }
  std::filesystem::path image(const std::string& id) { return containerDirectory(id) / "rootfs.ext4"; }

  TempDir dir;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  ClientContainerService service{host, options()};
};

}  // namespace container_test
