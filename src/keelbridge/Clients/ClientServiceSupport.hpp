#pragma once
// Helpers shared by the bridge services' source files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "Utilities/ExceptionText.hpp"

namespace keelbridge {

// Runs `work()` on `pool` and resumes on the caller's executor with its value or failure.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runOnPool(boost::asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); };
  co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
}

}  // namespace keelbridge
