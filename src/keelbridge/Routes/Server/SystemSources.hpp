#pragma once
// What /info and /system/df read of the host service (the bridge services they share), a bound
// on the host calls of one request (time and number in flight) and running host calls at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/SystemConfiguration.hpp>

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

class ClientBuilderProtocol;
class ClientContainerProtocol;
class ClientImageProtocol;
class ClientVolumeProtocol;
class FifoSemaphore;

// The bridge services /info and /system/df read; withDefaults() fills the missing ones.
struct SystemServices {
  std::shared_ptr<ClientContainerProtocol> containers;
  std::shared_ptr<ClientImageProtocol> images;
  std::shared_ptr<ClientVolumeProtocol> volumes;
  std::shared_ptr<ClientBuilderProtocol> builder;

  SystemServices withDefaults(const std::shared_ptr<hostservice::ClientFactory>& clients,
                              const hostservice::SystemConfiguration& config) const;
  // As above, with the host service's system configuration (its defaults when it cannot be
  // read), loaded only when a service is missing.
  SystemServices withDefaults(const std::shared_ptr<hostservice::ClientFactory>& clients) const;
};

// Bounds the host calls of one request: at most `concurrent` in flight, each cancelled with
// an error after `timeout`. Shared by the concurrent parts of one request.
class HostCallLimit {
 public:
  HostCallLimit(std::size_t concurrent, std::chrono::milliseconds timeout);
  ~HostCallLimit();

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Runs `call` under the bound; throws HostCallTimeout when the time runs out.
  boost::asio::awaitable<void> run(std::string what, std::function<boost::asio::awaitable<void>()> call);

  template <class T>
  boost::asio::awaitable<T> get(std::string what, std::function<boost::asio::awaitable<T>()> call) {
    auto result = std::make_shared<std::optional<T>>();
    std::function<boost::asio::awaitable<void>()> body = [call = std::move(call), result]() -> boost::asio::awaitable<void> {
      result->emplace(co_await call());
    };
    co_await run(std::move(what), std::move(body));
    co_return std::move(**result);
  }

 private:
  std::unique_ptr<FifoSemaphore> slots_;
  std::chrono::milliseconds timeout_;
};

struct HostCallTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace keelbridge

namespace keelbridge::SystemSources {

// Runs child(0) .. child(count - 1) at once on the caller's executor and gives the indices in
// the order the children finished. When one fails, the others are cancelled and awaited, and
// its error is thrown.
// The call's failure as a value (null on success). Racing a call against a timer with `||`
// needs this: `||` completes on the first branch that succeeds, so a failed call would
// otherwise wait for the timer.
boost::asio::awaitable<std::exception_ptr> outcomeOf(std::function<boost::asio::awaitable<void>()> call);

boost::asio::awaitable<std::vector<std::size_t>> runAll(std::size_t count,
                                                        std::function<boost::asio::awaitable<void>(std::size_t)> child);

}  // namespace keelbridge::SystemSources
