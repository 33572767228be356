/*
 * Completes the set of services a request reads from, and runs host calls side by side under a
 * bound on their number and time. HostCallLimit::run first waits for a slot of the semaphore its
 * callers share, then races the call against a timer, with outcomeOf turning the call's failure
 * into a value so that the race ends at once. runAll starts its children together but applies no
 * limit itself: only children that go through run are bounded.
 */
#include "Routes/Server/SystemSources.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>


#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include "Clients/ClientBuilderService.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientImageService.hpp"
#include "Clients/ClientVolumeService.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"

namespace keelbridge {

SystemServices SystemServices::withDefaults(const std::shared_ptr<hostservice::ClientFactory>& clients,
                                            const hostservice::SystemConfiguration& config) const {
  // Works on a copy, so services already set are kept and the object itself stays unchanged.
  SystemServices filled = *this;
  if (!filled.containers) filled.containers = std::make_shared<ClientContainerService>(clients);
  if (!filled.images) {
    filled.images =
        std::make_shared<ClientImageService>(clients, std::make_shared<const hostservice::SystemConfiguration>(config));
  }
  if (!filled.volumes) filled.volumes = std::make_shared<ClientVolumeService>(clients);
  if (!filled.builder) filled.builder = std::make_shared<ClientBuilderService>(clients, config);
  return filled;
}

SystemServices SystemServices::withDefaults(const std::shared_ptr<hostservice::ClientFactory>& clients) const {
  if (containers && images && volumes && builder) return *this;
  hostservice::SystemConfiguration config;
  try {
    config = hostservice::loadSystemConfiguration(hostservice::defaultDataDirectory());
  } catch (const std::exception&) {
    // The defaults name the system images; each request reports the configuration's failure.
  }
  return withDefaults(clients, config);
}

namespace SystemSources {

boost::asio::awaitable<std::vector<std::size_t>> runAll(std::size_t count,
                                                        std::function<boost::asio::awaitable<void>(std::size_t)> child) {
  namespace asio = boost::asio;
  if (count == 0) co_return std::vector<std::size_t>{};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, child(0), asio::deferred));
  // child(0) in the decltype above is unevaluated and only names the operation type. The deferred
  // operations start when the group is awaited, not while this list is filled.
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ops.push_back(asio::co_spawn(executor, child(i), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // Goes by completion order, not index, so the error that ended the run is thrown rather than a
  // cancellation error that followed it. With order {2, 1, 0} and errors at 0 and 1, child 1's is
  // thrown.
  for (auto index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  co_return order;
}

boost::asio::awaitable<std::exception_ptr> outcomeOf(std::function<boost::asio::awaitable<void>()> call) {
  try {
    co_await call();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace SystemSources

// A bound of 0 is raised to 1, because without a slot run would wait forever.
HostCallLimit::HostCallLimit(std::size_t concurrent, std::chrono::milliseconds timeout)
    : slots_(std::make_unique<FifoSemaphore>(static_cast<std::int64_t>(std::max<std::size_t>(concurrent, 1)))),
      timeout_(timeout) {}

HostCallLimit::~HostCallLimit() = default;

boost::asio::awaitable<void> HostCallLimit::run(std::string what, std::function<boost::asio::awaitable<void>()> call) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto permit = co_await slots_->acquire();
  // The clock starts only once the permit is held, so time spent queueing for a slot does not
  // count against the call.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout_);
  auto work = SystemSources::outcomeOf(std::move(call));
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto winner = co_await (std::move(work) || std::move(expiry));
  if (winner.index() == 0) {
    if (auto failure = std::get<0>(winner)) std::rethrow_exception(failure);
    co_return;
  }
  // Reached only when the timer won; `||` has by then cancelled the call and waited for it to end.
  // A timeout of 1500 ms reads as "1.5 s".
  throw HostCallTimeout(fmt::format("The host container service did not answer {} within {:g} s", what,
                                    static_cast<double>(timeout_.count()) / 1000.0));
}

}  // namespace keelbridge
