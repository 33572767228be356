/*
 * Checks the image search route's pure helpers (term qualifiers, limits, filters, result mapping),
 * then its index provider over real HTTP. A small server thread accepts connections on loopback,
 * records each request line and sends a fixed reply. search() drives the provider's coroutine to
 * completion on a private io_context, and failure() turns a thrown HttpError into "status reason"
 * text, so error cases compare as plain strings. The server thread and the test thread share only
 * the recorded lines, which a mutex guards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "Http/HttpError.hpp"
#include "Routes/Images/ImageSearchRoute.hpp"

namespace keelbridge {
namespace {

using Filters = ImageSearchRoute::Filters;

// An index of ours on loopback: answers every request with one canned status and body and
// remembers the request lines.
class LoopbackIndex {
 public:
  // The thread starts as the last step, once the socket listens and every member is constructed,
  // because serve() uses fd_, status_, body_, the mutex and the line list.
  LoopbackIndex(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The bind address leaves the port at zero, so the kernel picks a free one. getsockname reads
    // that choice back for url().
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes the accept call that serve() is blocked in, and the failed accept ends its
  // loop. Without that, join would wait forever.
  ~LoopbackIndex() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can read it while the server thread goes on
  // adding lines.
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Handles one connection at a time, one request on each, until accept fails.
  void serve() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // A request may arrive in several reads, so bytes are gathered until the blank line that
      // ends the headers. If the peer closes early, the loop stops and whatever came so far is
      // recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // The line is stored before the reply is written, so once a client has its answer,
        // requestLines() already contains its request.
        std::lock_guard lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      // Content-Length gives the client the exact body size, and "Connection: close" matches the
      // close below, so a client does not try to reuse the connection.
      auto reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      auto written = ::write(client, reply.data(), reply.size());
      (void)written;
      ::close(client);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards lines_ only. The status and body are set before the thread starts and do not change
  // afterwards.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::vector<DockerHubSearchResult> search(DockerHubSearchProvider& provider, const std::string& term, std::int64_t limit) {
  boost::asio::io_context io;
  // co_spawn only queues the coroutine. run() then executes it on this thread and returns when no
  // work is left, so get() does not block; it returns the result or rethrows what the coroutine
  // threw. The provider and term are held by reference, which works because both outlive run().
  auto done = boost::asio::co_spawn(io, provider.search(term, limit), boost::asio::use_future);
  io.run();
  return done.get();
}

// Only HttpError is translated. Any other exception passes through and fails the test, and a call
// that does not throw yields "no error", which shows up as a mismatch against the expected text.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Http::HttpError& e) {
    return std::to_string(e.status()) + " " + e.reason();
  }
  return "no error";
}

TEST(ImageSearch, TermsLimitsAndFilters) {
  // The part before the first slash counts as a registry only if it is "localhost" or has a dot or
  // a colon. So "user/app" has no qualifier, "host:5000/app" gives "host:5000", and "localhost"
  // without a slash is an ordinary search term.
  EXPECT_EQ(ImageSearchRoute::registryQualifier("busybox"), std::nullopt);
  EXPECT_EQ(ImageSearchRoute::registryQualifier("localhost"), std::nullopt);
  EXPECT_EQ(ImageSearchRoute::registryQualifier("user/app"), std::nullopt);
  EXPECT_EQ(ImageSearchRoute::registryQualifier("localhost/app"), "localhost");
  EXPECT_EQ(ImageSearchRoute::registryQualifier("host:5000/app"), "host:5000");
  EXPECT_EQ(ImageSearchRoute::registryQualifier("ghcr.io/o/r"), "ghcr.io");

  // A missing limit and one that is not a number both fall back to 25. Only a number outside 1 to
  // 100 is an error, so both ends and a negative value are tried below.
  EXPECT_EQ(ImageSearchRoute::validatedLimit(ImageSearchRoute::limitValue(std::nullopt)), 25);
  EXPECT_EQ(ImageSearchRoute::validatedLimit(ImageSearchRoute::limitValue("ten")), 25);
  EXPECT_EQ(ImageSearchRoute::validatedLimit(ImageSearchRoute::limitValue("100")), 100);
  for (const char* bad : {"0", "101", "-1"})
    EXPECT_EQ(failure([&] { ImageSearchRoute::validatedLimit(ImageSearchRoute::limitValue(bad)); }),
              std::string("400 limit ") + bad + " is outside the range of [1, 100]");

  // Filter values may come as an array or as an object of flags. In the object form only keys set
  // to true count, so {"true":true,"a":true,"b":false} gives "a" and "true".
  EXPECT_EQ(ImageSearchRoute::parseFilters(R"({"is-official":["true"]})"), (Filters{{"is-official", {"true"}}}));
  EXPECT_EQ(ImageSearchRoute::parseFilters(R"({"is-official":{"true":true,"a":true,"b":false}})"),
            (Filters{{"is-official", {"a", "true"}}}));
  // With every flag false the filter name stays, with no values. Applying such a filter keeps all
  // results, as the empty is-official case further down shows.
  EXPECT_EQ(ImageSearchRoute::parseFilters(R"({"is-official":{"true":false}})"), (Filters{{"is-official", {}}}));
  EXPECT_EQ(failure([] { ImageSearchRoute::parseFilters(R"({"label":["x"]})"); }), "400 invalid filter 'label'");
  EXPECT_EQ(failure([] { ImageSearchRoute::parseFilters(R"(["x"])"); }), R"(400 invalid filters: ["x"])");
  EXPECT_EQ(failure([] { ImageSearchRoute::parseFilters(R"({"stars":"3"})"); }), "400 invalid filter value for 'stars'");

  // The fields are stars, official, name, automated and a final text, so "a" has 3 stars and is
  // official but not automated.
  std::vector<RESTImageSearchResult> results{{3, true, "a", false, ""}, {10, false, "b", true, ""}, {12, true, "c", true, ""}};
  auto names = [&](const Filters& filters) {
    std::vector<std::string> out;
    for (const auto& r : ImageSearchRoute::apply(filters, results)) out.push_back(r.name);
    return out;
  };
  using Names = std::vector<std::string>;
  // "1" means the same as "true", so giving both is no conflict. Case does not matter either, as
  // "False" shows below.
  EXPECT_EQ(names({{"is-official", {"true", "1"}}}), (Names{"a", "c"}));
  EXPECT_EQ(names({{"is-official", {}}}), (Names{"a", "b", "c"}));
  EXPECT_EQ(names({{"is-automated", {"False"}}}), (Names{"a"}));
  // Several star values must all be met, so the highest decides: with 3 and +10, "a" (3 stars)
  // drops out while "b" (exactly 10) and "c" (12) stay.
  EXPECT_EQ(names({{"stars", {"3", "+10"}}}), (Names{"b", "c"}));
  EXPECT_EQ(names({{"stars", {"-0"}}}), (Names{"a", "b", "c"}));
  EXPECT_EQ(failure([&] { names({{"is-official", {"true", "false"}}}); }), "400 invalid filter 'is-official': conflicting values");
  EXPECT_EQ(failure([&] { names({{"is-automated", {"yes"}}}); }), "400 invalid filter 'is-automated=yes': must be true or false");
  // The last value has twenty digits and does not fit in 64 bits; it must be refused, not wrapped
  // or clamped. Signs are not refused as such, since "+10" and "-0" are accepted above.
  for (const char* bad : {"-1", "", " 1", "1x", "99999999999999999999"})
    EXPECT_EQ(failure([&] { names({{"stars", {bad}}}); }),
              std::string("400 invalid filter 'stars=") + bad + "': must be a non-negative integer");

  // Only the name is required from the index; each absent field becomes zero, false or empty text.
  EXPECT_EQ(ImageSearchRoute::entry(DockerHubSearchResult{std::nullopt, std::nullopt, "n", std::nullopt, std::nullopt}),
            (RESTImageSearchResult{0, false, "n", false, ""}));
}

// The outbound search goes to our loopback index, never to a public registry.
TEST(ImageSearch, ProviderAgainstALoopbackIndex) {
  {
    LoopbackIndex index(200, R"({"results":[{"name":"busybox","star_count":7,"is_official":true,"extra":1},{"name":"b2"}]})");
    // The base URL ends in a slash here, yet the request path expected below has a single one, so
    // the provider must not double it.
    DockerHubSearchProvider provider(index.url() + "/");
    auto results = search(provider, "busy box&x", 5);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (DockerHubSearchResult{7, true, "busybox", std::nullopt, std::nullopt}));
    EXPECT_EQ(results[1].name, "b2");
    ASSERT_EQ(index.requestLines().size(), 1u);
    auto line = index.requestLines()[0];
    // Cutting at the last space drops the HTTP version. The space and the ampersand in the term
    // must be encoded as %20 and %26, or "x" would become a separate query parameter.
    EXPECT_EQ(line.substr(0, line.rfind(' ')), "GET /v1/search?q=busy%20box%26x&n=5");
  }
  // Index failures all surface as status 500 and name the host without its port. An entry without
  // a name makes the whole answer invalid, whereas missing stars were accepted above.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {429, "{}", "500 registry search failed: 127.0.0.1 answered HTTP 429"},
      {200, R"({"results":[{"star_count":1}]})", "500 registry search failed: unexpected response from 127.0.0.1"},
      {200, "not json", "500 registry search failed: unexpected response from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackIndex index(c.status, c.body);
    DockerHubSearchProvider provider(index.url());
    EXPECT_EQ(failure([&] { search(provider, "x", 25); }), c.error);
  }
  // Nothing listens: the transport error names the index.
  std::string closedURL;
  { closedURL = LoopbackIndex(200, "{}").url(); }
  // The index was a temporary, destroyed at the end of its statement, so its port no longer
  // accepts connections.
  DockerHubSearchProvider closed(closedURL);
  // rfind with position 0 is a prefix test. The rest of the message is left out of the comparison
  // because its wording comes from the system.
  EXPECT_EQ(failure([&] { search(closed, "x", 25); }).rfind("500 cannot reach 127.0.0.1: ", 0), 0u);

  // The default provider is only asked for its host and URL; no request is sent.
  DockerHubSearchProvider publicIndex;
  EXPECT_EQ(publicIndex.host(), "index.docker.io");
  EXPECT_EQ(publicIndex.searchURL("a b", 25), "https://index.docker.io/v1/search?q=a%20b&n=25");
}

}  // namespace
}  // namespace keelbridge
