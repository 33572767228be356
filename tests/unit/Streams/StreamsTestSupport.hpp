#pragma once
// Running coroutines to their end in the stream tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

namespace streams_test {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(body), asio::use_future);
  ioc.run();
  return future.get();
}

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace streams_test
