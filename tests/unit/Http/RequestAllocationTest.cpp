// What a request costs the allocator on a kept-alive connection: no block sized for a large
// body when the body is small, empty or already read. Its own program, as it replaces the
// global operator new to record the largest block asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "TestSupport.hpp"

namespace {

std::atomic<bool> recording{false};
std::atomic<std::size_t> largest{0};

void note(std::size_t size) {
  if (!recording.load(std::memory_order_relaxed)) return;
  auto seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

// As the library's own: a block from malloc().
void* operator new(std::size_t size) {
  note(size);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Its pair, so that an allocator that tracks both (the sanitizers') sees malloc() and free().
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace keelbridge;
using kbtest::RawClient;

TEST(RequestAllocation, NoLargeBlockForSmallEmptyOrReadBodies) {
  kbtest::TestServer server;
  auto& app = server.app;
  registerVersionedRoute(app, "GET", "/ping", [](Http::Request&) -> Http::awaitable<Http::Response> {
    co_return Http::Response::text(200, "OK");
  });
  registerVersionedRoute(app, "POST", "/ignore", [](Http::Request&) -> Http::awaitable<Http::Response> {
    co_return Http::Response::text(200, "ignored");
  });
  registerVersionedRoute(app, "POST", "/read", [](Http::Request& r) -> Http::awaitable<Http::Response> {
    auto body = co_await r.collectBody();
    co_return Http::Response::text(200, std::to_string(body.size()));
  });
  server.start(1);

  const std::string small(300, 'x');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"no body", "GET /ping HTTP/1.1\r\nHost: d\r\n\r\n"},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: d\r\n\r\n"},
      {"empty body", "POST /ignore HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n"},
      {"small body left unread",
       "POST /ignore HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small},
      {"small body read",
       "POST /read HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small},
  };
  RawClient client(server.socketPath);
  // The connection's own buffers grow on its first requests.
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.request));
    ASSERT_NE(client.readReply().status, 0) << c.name;
  }
  // Far below the smallest body read (64 KiB) or drop (256 KiB) of a large body.
  constexpr std::size_t bound = 16 * 1024;
  for (const auto& c : cases) {
    largest = 0;
    recording = true;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(client.send(c.request));
      ASSERT_NE(client.readReply().status, 0) << c.name;
    }
    recording = false;
    EXPECT_LT(largest.load(), bound) << c.name;
  }
}

}  // namespace
