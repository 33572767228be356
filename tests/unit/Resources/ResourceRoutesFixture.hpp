/*
 * Each test gets its own application, fake host and broadcaster, and drives them synchronously: a
 * call builds a request, runs the router's coroutine to its end and parses the reply. The event
 * stream is opened during set-up, so whatever a handler publishes waits there until the test
 * drains it. A derived fixture runs this set-up first and then registers its routes on the same
 * application.
 */
#pragma once
// An application with the Docker error middleware, the event broadcaster and the host
// service's in-memory fake; requests go through the router as the server sends them.

#include <gtest/gtest.h>

#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include "../Core/StringBody.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "configure.hpp"

namespace keelbridge::resource_test {

using Json = nlohmann::json;

struct Answer {
  unsigned status;
  Json body;
};

using test::StringBody;

class ResourceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.startThreads(2);
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    app.storage().set<EventBroadcasterKey>(broadcaster);
    events = broadcaster->stream();
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    Http::Request request(method, target, {}, std::make_shared<StringBody>(body), &app);
    std::optional<Http::Response> response;
    app.runSync([&]() -> Http::awaitable<void> { response.emplace(co_await app.respond(request)); });
    // An empty body gives a null Json, since parsing an empty string would throw.
    return {response->status, response->body().empty() ? Json() : Json::parse(response->body())};
  }

  // Events published so far, as "Type Action id key=value...".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // Reading empties the queue, so a later call returns only what came since, and tests drop a
    // result to forget earlier events. The count is checked before each next(), which ends the
    // loop at the last queued event.
    while (events->queued() > 0) {
      std::shared_ptr<const PublishedEvent> e;
      app.runSync([&]() -> Http::awaitable<void> { e = co_await events->next(); });
      std::string line = e->event.Type + " " + e->event.Action + " " + e->event.id;
      for (const auto& [key, value] : e->event.Actor.Attributes) line += " " + key + "=" + value;
      out.push_back(line);
    }
    return out;
  }

  static hostservice::HostError hostError(hostservice::ErrorCode code, std::string message) {
    return hostservice::HostError(code, std::move(message));
  }

  Http::Application app;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  std::shared_ptr<EventStream> events;
};

}  // namespace keelbridge::resource_test
