/*
 * Lets a test run container route handlers directly, without a router or a socket, and look at the
 * answer and the events. call() sends respond() to the shared loop and blocks the test thread
 * until it finishes; respond() builds the request, awaits the handler and folds a plain body, a
 * streamed body or an HttpError into one Answer. Each fixture has its own host, service,
 * application and directories, while the loop and the injection store are shared by the whole
 * process. Blocking helpers must therefore be called from the test thread, not from the loop.
 */
#pragma once
// Container routes over a container service on the in-memory host, served by one background
// loop that lives for the whole test program (observers and probe loops outlive requests).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hostservice/fake/FakeHost.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../Bridge/BridgeTestSupport.hpp"
#include "../Core/StringBody.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace lifecycle_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hostservice::ContainerSnapshot;
using hostservice::RuntimeStatus;
using Labels = std::map<std::string, std::string>;

// One loop on its own thread for the whole program.
class Loop {
 public:
  // Created on first use and destroyed at program exit, which is when the thread is joined.
  static Loop& shared() {
    static Loop loop;
    return loop;
  }
  asio::io_context& context() { return ioc_; }
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = 30s) {
    // Called on the loop's own thread, this would block the only thread able to run the coroutine
    // and end in the timeout. A timeout gives up the wait but does not cancel the coroutine.
    auto future = asio::co_spawn(ioc_, std::move(body), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("call did not finish in time");
    return future.get();
  }
  ~Loop() {
    // Dropping the work guard alone would let run() continue while handlers are pending, so stop()
    // is needed to make it return before the join.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

 private:
  Loop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  // The order of these members matters: the guard and the thread both use the context, and the
  // guard must exist before the thread calls run(), which would otherwise return at once for lack
  // of work.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

using StringBody = keelbridge::test::StringBody;

// Gathers a streamed body in memory. It always reports itself open, so a stream under test has to
// end by itself.
class CollectingWriter : public keelbridge::Http::BodyWriter {
 public:
  keelbridge::Http::awaitable<void> write(std::string_view bytes) override {
    body.append(bytes);
    co_return;
  }
  bool isOpen() const override { return true; }
  keelbridge::Http::awaitable<void> waitUntilClosed() override { co_return; }
  std::string body;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  // An empty body gives JSON null, whereas text that is not JSON throws.
  nlohmann::json json() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }
  // The error message: the JSON "message", or a plain-text body as it stands.
  std::string message() const {
    // The last argument turns parse exceptions off. Invalid text then gives a discarded value,
    // which is not an object, so the raw body is returned.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : body;
  }
};

inline ContainerSnapshot snapshot(const std::string& id, RuntimeStatus status = RuntimeStatus::stopped,
                                  Labels labels = {}) {
  ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.image.reference = "docker.io/library/busybox:latest";
  s.configuration.initProcess.executable = "sleep";
  s.configuration.initProcess.arguments = {"60"};
  s.configuration.labels = std::move(labels);
  // Set after the caller's labels are moved in, so this fixed timestamp wins over one passed by
  // the caller.
  s.configuration.labels["keelbridge.creation-timestamp"] = "1700000000";
  s.status = status;
  // Only a container that is not stopped gets a start time.
  if (status != RuntimeStatus::stopped) s.startedDate = std::chrono::system_clock::now();
  return s;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // The injection store is one object for the whole process, so each fixture points it at its own
  // directory before the service is built.
  LifecycleTest() {
    keelbridge::PreStartInjectionStore::shared().configure(dir.path() / "data", spdlog::default_logger());
    std::filesystem::create_directories(dir.path() / "data" / "containers");
    std::filesystem::create_directories(dir.path() / "hosts");
    keelbridge::ClientContainerService::Options options;
    // These intervals are all shorter than the 10 ms step at which eventually() checks its
    // predicate.
    options.timing.exitCodePoll = 5ms;
    options.timing.gracePoll = 5ms;
    options.timing.removedPoll = 5ms;
    options.timing.exitWaitRetryDelay = 1ms;
    options.dataDirectory = dir.path() / "data";
    options.hostsRoot = dir.path() / "hosts";
    service = std::make_shared<keelbridge::ClientContainerService>(host, options);
    app.storage().set<keelbridge::EventBroadcasterKey>(broadcaster);
    // The stream is opened before the test body runs, so events published during the test are
    // queued for published().
    events = broadcaster->stream();
  }

  // Runs a handler with the path's ID, the query (without "?") and a body.
  Answer call(const keelbridge::RouteHandler& handler, const std::string& id, const std::string& query = "",
              const std::string& body = "", const char* method = "POST") {
    return Loop::shared().run(respond(handler, id, query, body, method));
  }

  // The handler and strings are taken by value because a coroutine keeps its parameters in its own
  // frame, while references could dangle after a timeout in call(). The method is a bare pointer,
  // so pass a literal.
  asio::awaitable<Answer> respond(keelbridge::RouteHandler handler, std::string id, std::string query,
                                  std::string body, const char* method) {
    // For id "c1" and query "t=5" the target is "/containers/c1/x?t=5". No router parses it, so
    // the id is also set as a parameter by hand.
    std::string target = "/containers/" + id + "/x" + (query.empty() ? "" : "?" + query);
    keelbridge::Http::Request request(method, target, {}, std::make_shared<StringBody>(body), &app);
    request.setParameter("id", id);
    Answer answer;
    try {
      auto response = co_await handler(request);
      answer.status = response.status;
      // A streamed body is run to its end before the answer is returned. If it throws an HttpError
      // midway, the text gathered so far is dropped and the error becomes the answer.
      if (response.bodyKind() == keelbridge::Http::Response::BodyKind::stream) {
        CollectingWriter writer;
        co_await response.streamBody()(writer);
        answer.body = writer.body;
      } else {
        answer.body = response.body();
      }
    } catch (const keelbridge::Http::HttpError& error) {
      answer.status = error.status();
      answer.body = nlohmann::json{{"message", error.reason()}}.dump();
    }
    co_return answer;
  }

  // The container events published so far with this action.
  std::vector<keelbridge::DockerEvent> published(const std::string& action) {
    // Reading the stream consumes its events, so they are kept in seen. Each call therefore also
    // returns matches from earlier calls, in the order they arrived.
    std::vector<keelbridge::DockerEvent> out;
    std::lock_guard guard(seenMutex);
    drain();
    for (const auto& e : seen)
      if (e.Type == "container" && e.Action == action) out.push_back(e);
    return out;
  }

  // Polls on the calling thread, so the predicate may itself use call() or published(). It is
  // tried once more after the deadline, so a condition met during the last sleep still counts.
  template <class Predicate>
  bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return predicate();
  }

  // Declared first and so destroyed last, after the fixture has let go of the service that uses
  // directories inside it.
  bridge_test::TempDir dir;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<keelbridge::ClientContainerService> service;
  keelbridge::Http::Application app;
  std::shared_ptr<keelbridge::EventBroadcaster> broadcaster = std::make_shared<keelbridge::EventBroadcaster>();
  std::shared_ptr<keelbridge::EventStream> events;
  std::mutex seenMutex;
  std::vector<keelbridge::DockerEvent> seen;

 private:
  // The caller must hold seenMutex. The queue is checked before each next(), so the stream is read
  // only while something is waiting, and an empty result also ends the loop.
  void drain() {
    while (events->queued() > 0) {
      auto next = Loop::shared().run(events->next());
      if (!next) break;
      seen.push_back(next->event);
    }
  }
};

}  // namespace lifecycle_test
