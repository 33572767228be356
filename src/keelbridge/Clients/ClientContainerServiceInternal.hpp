#pragma once
// Helpers shared by the container service's source files.

#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientServiceSupport.hpp"

#include <hostservice/Error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace keelbridge::container_service {

// Pool for file-system work of the container service (staging, hosts files, rootfs checks).
boost::asio::thread_pool& blockingPool();

// Runs `work()` on the blocking pool and resumes on the caller's executor with its value or
// failure.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
  return runOnPool(blockingPool(), std::move(work));
}

// Cancellable pause on the caller's executor.
inline boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A host call through the reconnecting client that may have been carried out by an attempt
// whose reply was lost: when the retry after an interrupted connection fails with one of
// `doneCodes` (the state the first attempt left), the call counts as done. Pass `doneCodes` as
// a named variable (GCC 12 and temporaries in co_await expressions).
template <class Call>
boost::asio::awaitable<void> callAllowingLostReply(ClientContainerService::ContainerClient& client, Call call,
                                                   std::vector<hostservice::ErrorCode> doneCodes) {
  int attempts = 0;
  auto operation = [&attempts, &call](hostservice::ContainerClient& c) {
    ++attempts;
    return call(c);
  };
  try {
    co_await client.withClient(operation);
  } catch (const hostservice::HostError& error) {
    if (attempts < 2) throw;
    for (auto code : doneCodes)
      if (error.code() == code) co_return;
    throw;
  }
}

}  // namespace keelbridge::container_service
