#pragma once
// Helpers shared by the bridge services' source files.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "Utilities/Server/ExceptionText.hpp"

namespace keelbridge {

// Runs `work()` where `launch` starts it (launch(job) with a job to run once, anywhere) and
// resumes on the caller's executor with its value or failure. The caller's loop is kept running
// by a work guard that travels with the outcome and ends on that loop: once the outcome is posted
// the running thread holds nothing of the caller's, so a loop torn down as soon as the caller
// finishes is never reached into from there.
template <class Launch, class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runElsewhere(Launch launch, Work work) {
  using Result = std::invoke_result_t<Work&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Outcome = std::optional<Value>;
  auto caller = co_await boost::asio::this_coro::executor;
  auto initiate = [&launch, caller](auto handler, Work work) {
    auto guard = boost::asio::make_work_guard(caller);
    auto job = [work = std::move(work), handler = std::move(handler), guard = std::move(guard), caller]() mutable {
      std::exception_ptr failure;
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
          outcome.emplace();
        } else {
          outcome.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto complete = [handler = std::move(handler), guard = std::move(guard), failure,
                       outcome = std::move(outcome)]() mutable {
        guard.reset();
        std::move(handler)(failure, std::move(outcome));
      };
      boost::asio::post(caller, std::move(complete));
    };
    launch(std::move(job));
  };
  auto handoff = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
  auto outcome = co_await std::move(handoff);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

// Runs `work()` on `pool` (see runElsewhere).
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runOnPool(boost::asio::thread_pool& pool, Work work) {
  auto launch = [&pool](auto job) { boost::asio::post(pool, std::move(job)); };
  return runElsewhere(launch, std::move(work));
}

}  // namespace keelbridge
