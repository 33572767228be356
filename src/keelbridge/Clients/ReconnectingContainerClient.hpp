#pragma once
// One client of the host service (container or network client) that survives an interrupted
// connection: a call that fails with the library's `interrupted` error (anywhere in its cause
// chain) rebuilds the client once and runs again once. Every other failure, and the second
// run's failure, passes on unchanged.
//
// When several calls fail on the same client, only the first to come back rebuilds it; the
// others (and calls that read the client before the rebuild) retry with the new one.
//
// Concurrency: `client` and `reconnectCount` sit behind a std::mutex held only to read them
// and for the rebuild decision; the host calls themselves run outside it, concurrently.
//
// Usage (name the operation first: GCC 12 destroys a closure temporary inside a co_await
// expression twice):
//   auto get = [&](hostservice::ContainerClient& c) { return c.get(id); };
//   auto snapshot = co_await reconnecting.withClient(get);

#include <hostservice/Error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace keelbridge {

template <class Client>
class ReconnectingContainerClient {
 public:
  using MakeClient = std::function<std::shared_ptr<Client>()>;

  // Makes the first client with `makeClient`; the count starts at 0.
  explicit ReconnectingContainerClient(MakeClient makeClient)
      : makeClient_(std::move(makeClient)), client_(makeClient_()) {}

  ReconnectingContainerClient(const ReconnectingContainerClient&) = delete;
  ReconnectingContainerClient& operator=(const ReconnectingContainerClient&) = delete;

  // Number of rebuilds so far.
  std::int64_t reconnectCount() const {
    std::lock_guard lock(mu_);
    return reconnectCount_;
  }

  // The client that calls use now.
  std::shared_ptr<Client> client() const {
    std::lock_guard lock(mu_);
    return client_;
  }

  // Runs `operation(Client&)` (giving an awaitable) with the current client; on an interrupted
  // connection rebuilds the client (unless another call already did) and runs it once more.
  template <class Operation>
  auto withClient(Operation operation) -> std::invoke_result_t<Operation&, Client&> {
    auto [client, observed] = current();
    try {
      co_return co_await operation(*client);
    } catch (const hostservice::HostError& error) {
      if (!isStaleConnection(error)) throw;
    }
    // The first failure is dropped; the second run's outcome is final.
    auto retryClient = rebuildAfter(observed);
    co_return co_await operation(*retryClient);
  }

  // True when the error, or an error in its chain of causes, is an interrupted connection.
  static bool isStaleConnection(const hostservice::HostError& error) {
    return error.hasCodeInChain(hostservice::ErrorCode::interrupted);
  }

 private:
  std::pair<std::shared_ptr<Client>, std::int64_t> current() const {
    std::lock_guard lock(mu_);
    return {client_, reconnectCount_};
  }

  // Rebuilds the client when nobody has since `observed`; gives the client to retry with.
  std::shared_ptr<Client> rebuildAfter(std::int64_t observed) {
    std::shared_ptr<Client> replaced;  // released outside the lock
    std::lock_guard lock(mu_);
    if (reconnectCount_ == observed) {
      ++reconnectCount_;
      replaced = std::exchange(client_, makeClient_());
    }
    return client_;
  }

  const MakeClient makeClient_;
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  std::int64_t reconnectCount_ = 0;
};

}  // namespace keelbridge
