/*
 * Drives the attach and resize routes over a real socket, with a fake host behind the service. A
 * test adds a container, sends raw HTTP and then plays the container's process, writing its
 * output, reading its input and ending it. For a stopped container the attach goes first and the
 * start follows on another thread, because the start picks up the pipes the waiting attachment has
 * left for it. The process registry, the pending attachments and the exit codes are shared by the
 * whole program, so the tests use different container ids.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../BridgeContainers/ContainerServiceFixture.hpp"
#include "../Http/TestSupport.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Routes/Containers/ContainerAttachRoute.hpp"
#include "Routes/Containers/ContainerResizeRoute.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;
using hostservice::RuntimeStatus;
using kbtest::RawClient;
using StreamType = DockerStreamFrame::StreamType;

// Stops short of the blank line that ends a request's head, so callers add "\r\n" themselves and
// may put input right after it.
const std::string upgradeHeaders = "Connection: Upgrade\r\nUpgrade: tcp\r\n";

// A frame is an eight-byte header and its data, so "hello\n" takes 14 bytes on the wire.
std::string frame(StreamType type, const std::string& data) { return makeDockerFrame(type, data, false); }

// Frames of a multiplexed stream without the empty probe frames.
std::string withoutProbes(std::string bytes) {
  const std::string probe = frame(StreamType::stdOut, "");
  std::string out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    // The data length sits in header bytes 4 to 7, highest byte first. Each goes through uint8_t
    // because a plain char may be signed, and a value above 127 would otherwise spread ones over
    // the upper bits.
    std::uint32_t length = (std::uint32_t(std::uint8_t(bytes[at + 4])) << 24) |
                           (std::uint32_t(std::uint8_t(bytes[at + 5])) << 16) |
                           (std::uint32_t(std::uint8_t(bytes[at + 6])) << 8) | std::uint8_t(bytes[at + 7]);
    // Any frame without data is dropped, whichever stream it names.
    if (length > 0) out += bytes.substr(at, 8 + length);
    at += 8 + length;
  }
  // Keeps an incomplete header at the end, so that a cut stream doesn't compare equal to a whole
  // one. The min is needed because a frame cut within its data moves the position past the end,
  // where substr would throw.
  return out + bytes.substr(std::min(at, bytes.size()));
}

// The rest of a chunked body, up to its last chunk.
std::string chunkedBody(RawClient& client) {
  std::string body;
  for (;;) {
    auto sizeLine = client.readUntil("\r\n");
    // The connection ended before the last chunk. The marker makes the caller's comparison fail
    // instead of passing a cut body as complete.
    if (sizeLine.empty()) return body + "<cut>";
    // Chunk sizes are hexadecimal, and stoul stops at the line end by itself.
    auto size = std::stoul(sizeLine, nullptr, 16);
    if (size == 0) return body;
    body += client.read(size);
    // Skips the line end after the chunk's data, which its size doesn't count.
    client.read(2);
  }
}

// Checks the condition before the deadline, so it is tried at least once. Running out of time only
// returns false, and the caller has to assert on it. The condition may also store what it found,
// as initProcess does.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AttachRouteTest : public container_test::ContainerServiceTest {
 protected:
  // The broadcaster and both routes are set up before the server starts, so no request can meet a
  // half-built application.
  AttachRouteTest() {
    server.app.storage().set<EventBroadcasterKey>(broadcaster);
    AttachServices attach;
    // The routes and startInBackground share this one service and its host, so a start made by a
    // test meets the attachment made by a request.
    attach.client = service;
    attach.hostClients = host;
    // Waits of a few milliseconds keep the tests short. Probes come every 50 ms, so a slow run may
    // see several of them, which is why the streamed output is compared without probes.
    attach.timing.logHandleRetry = 5ms;
    attach.timing.followPoll = 10ms;
    attach.timing.stoppedDrain = 10ms;
    attach.timing.probeInterval = 50ms;
    attach.timing.connectionPoll = 10ms;
    attach.timing.outputFlushGrace = 1ms;
    attach.timing.exitCodeRetryDelay = 1ms;
    registerVersionedRoute(server.app, "POST", "/containers/{id}/attach", ContainerAttachRoute::handler(attach));
    registerVersionedRoute(server.app, "POST", "/containers/{id}/resize", ContainerResizeRoute::resize(service));
    server.start();
  }
  ~AttachRouteTest() override {
    // Destroying a thread that hasn't been joined ends the program, and these threads still use
    // the service, so they must finish before the members are destroyed.
    for (auto& t : starts) t.join();
  }

  // The terminal setting and creation time go in before the snapshot is added. It is returned so
  // that a test can work out the container's Docker ID from it.
  hostservice::ContainerSnapshot addContainer(const std::string& id, RuntimeStatus status, bool tty = false) {
    auto s = container_test::snapshot(id, status);
    s.createdDate = std::chrono::system_clock::now();
    s.configuration.initProcess.terminal = tty;
    add(s);
    return s;
  }

  // The container's start, as the start route runs it, on a thread of its own.
  void startInBackground(const std::string& id) {
    // The id is copied because the thread goes on after this call has returned. Exceptions are
    // caught inside, since one leaving the thread would end the whole program instead of failing
    // one test.
    starts.emplace_back([this, id] {
      try {
        container_test::run(service->start(id, std::nullopt));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "start failed: " << e.what();
      }
    });
  }

  // Until every start begun here has returned (its container running, its attachment served).
  void waitForStarts() {
    for (auto& t : starts) t.join();
    // Leaves nothing for the destructor, which would otherwise join the same threads a second time
    // and throw.
    starts.clear();
  }

  // The init process has the container's own id. Waits until it exists and has its standard
  // output, which the start hands over from another thread. After a timeout the result may be
  // null, so callers check it first.
  std::shared_ptr<hostservice::fake::FakeProcessState> initProcess(const std::string& id) {
    std::shared_ptr<hostservice::fake::FakeProcessState> p;
    eventually([&] { return (p = host->process(id, id)) && p->stdio[1].valid(); });
    return p;
  }

  // Takes only the events already queued, so it never waits for one still to come; a test that
  // needs a late event waits on queued() first. Each call empties the queue, and the next one
  // reports only newer events.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    while (events->queued() > 0) {
      auto e = kbtest::runAwaitable(events->next());
      if (e) out.push_back(e->event.Action);
    }
    return out;
  }

  std::shared_ptr<ClientContainerService> service = std::make_shared<ClientContainerService>(host, options());
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  // Subscribed before the server starts, so that even the first request's events are caught. It
  // must be declared after the broadcaster it comes from.
  std::shared_ptr<EventStream> events = broadcaster->stream();
  kbtest::TestServer server;
  std::vector<std::thread> starts;
};

// The message is looked for as a part of the reply's body. A parameter that is missing and one
// that is false are refused alike, a versioned path reaches the same route, and with both sizes
// wrong the height is the one reported.
TEST_F(AttachRouteTest, RefusedRequests) {
  addContainer("refused", RuntimeStatus::running);
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/containers/refused/attach", 400, "Either the stream or logs parameter must be true"},
      {"/containers/refused/attach?stream=0&logs=false", 400, "Either the stream or logs parameter must be true"},
      {"/containers/refused/attach?stream=yes", 400, "stream"},
      {"/v1.51/containers/nothing/attach?stream=1", 404, "No such container: nothing"},
      {"/containers/refused/resize?h=0&w=10", 400, "Missing or invalid height parameter"},
      {"/containers/refused/resize?h=x&w=-1", 400, "Missing or invalid height parameter"},
      {"/containers/refused/resize?h=10&w=1.5", 400, "Missing or invalid width parameter"},
      {"/containers/nothing/resize?h=10&w=10", 404, "No such container: nothing"},
  };
  for (const auto& c : cases) {
    // A new connection for each request keeps one refusal from affecting the next.
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send("POST " + c.target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.target << ": " << reply.body;
  }
}

TEST_F(AttachRouteTest, RunningContainerSendsItsLogAndFollowsIt) {
  addContainer("running", RuntimeStatus::running);
  host->appendLog("running", "hello\n");
  {
    // logs without stream: what the log holds, then the end.
    RawClient client(server.socketPath);
    // Without an upgrade and without stream=1 this is an ordinary reply with an end, so it can be
    // read whole.
    ASSERT_TRUE(client.send("POST /containers/running/attach?logs=1&stdout=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(RawClient::headerLines(reply.head)[0], "Content-Type: application/vnd.docker.multiplexed-stream");
    EXPECT_EQ(reply.body, frame(StreamType::stdOut, "hello\n"));
  }
  {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send("POST /containers/running/attach?logs=1&stderr=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    // The same log line comes in a standard error frame when only standard error is asked for.
    EXPECT_EQ(client.readReply().body, frame(StreamType::stdErr, "hello\n"));
  }
  // Upgraded and followed: new output as it comes, end of file once the container stopped.
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("POST /containers/running/attach?stream=1&stdout=1 HTTP/1.1\r\n" + upgradeHeaders + "\r\n"));
  auto head = client.readUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_EQ(RawClient::headerLines(head),
            (std::vector<std::string>{"Content-Type: application/vnd.docker.multiplexed-stream", "Connection: Upgrade",
                                      "Upgrade: tcp"}));
  // Eight header bytes and six of "hello\n". What was logged before the attach comes first,
  // although this request doesn't ask for logs.
  EXPECT_EQ(client.read(14), frame(StreamType::stdOut, "hello\n"));
  host->appendLog("running", "more\n");
  EXPECT_EQ(client.read(13), frame(StreamType::stdOut, "more\n"));
  // Written just before the container stops. The route must read the log once more after seeing
  // the stop, or this line would be lost.
  host->appendLog("running", "last\n");
  host->setStatus("running", RuntimeStatus::stopped);
  EXPECT_EQ(client.readToEnd(), frame(StreamType::stdOut, "last\n"));
  EXPECT_TRUE(client.atEnd());
  // One event for each of the three requests. The end of a followed log is reported neither as a
  // detach nor as a die.
  EXPECT_EQ(actions(), (std::vector<std::string>{"attach", "attach", "attach"}));
}

TEST_F(AttachRouteTest, StoppedContainerStreamsItsRunAndRecordsTheExitUnderTheDockerID) {
  auto s = addContainer("web", RuntimeStatus::stopped);
  RawClient client(server.socketPath);
  // The client names the container; events and exit codes still carry its Docker ID.
  ASSERT_TRUE(client.send("POST /containers/web/attach?stream=1&stdout=1&stderr=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  // Reading the reply's head first makes sure that the attach has been accepted before the start
  // is begun.
  auto head = client.readUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  startInBackground("web");
  auto process = initProcess("web");
  ASSERT_TRUE(process);
  ASSERT_EQ(::write(process->stdio[1].get(), "out", 3), 3);
  // Output and error are separate pipes with no order between them, so the pause lets the first
  // frame go out before the second is written.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(process->stdio[2].get(), "err", 3), 3);
  std::this_thread::sleep_for(50ms);
  // The process reads end of input at once.
  char byte;
  // The request had no stdin=1, so the input must already be closed; a process left waiting on an
  // open pipe would never see its end.
  EXPECT_EQ(::read(process->stdio[0].get(), &byte, 1), 0);
  host->exitProcess("web", "web", 3);

  auto body = chunkedBody(client);
  EXPECT_EQ(withoutProbes(body), frame(StreamType::stdOut, "out") + frame(StreamType::stdErr, "err"));
  // Worked out from the snapshot, since the request used only the name. The exit code must be
  // found under both, as later requests may use either.
  auto dockerId = DockerContainerID::hexId(s);
  EXPECT_EQ(ContainerExitCodeStore::shared().get(dockerId), 3);
  EXPECT_EQ(ContainerExitCodeStore::shared().get("web"), 3);
  EXPECT_EQ(actions(), (std::vector<std::string>{"attach", "die"}));
  // The entry must go with the process, or a later resize would be sent to one that has ended.
  EXPECT_EQ(ProcessRegistry::shared().get("web"), nullptr);
}

TEST_F(AttachRouteTest, UpgradedAttachCarriesInputAndEndsWithEndOfFile) {
  addContainer("shell", RuntimeStatus::stopped);
  RawClient client(server.socketPath);
  // The word "early " travels in the same write as the head, before there is a process to read it,
  // so the server has to keep it.
  ASSERT_TRUE(client.send("POST /containers/shell/attach?stream=1&stdin=1&stdout=1&stderr=1 HTTP/1.1\r\n" +
                          upgradeHeaders + "\r\nearly "));
  auto head = client.readUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_EQ(RawClient::headerLines(head), (std::vector<std::string>{"Connection: Upgrade", "Upgrade: tcp"}));
  // A second attach while this one waits is refused.
  {
    RawClient second(server.socketPath);
    ASSERT_TRUE(second.send("POST /containers/shell/attach?stream=1&stdin=1 HTTP/1.1\r\n" + upgradeHeaders + "\r\n"));
    auto reply = second.readReply();
    // Only one client may wait for a container's start. The refusal must leave the first one as it
    // was, which the rest of the test goes on to use.
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.body.find("Container shell already has a client attached and waiting for it to start"),
              std::string::npos);
  }
  startInBackground("shell");
  auto process = initProcess("shell");
  ASSERT_TRUE(process);
  ASSERT_TRUE(client.send("input"));
  // Closes only the sending side. The process gets its end of input while its output can still
  // reach the client.
  client.shutdownWrite();
  // Bytes sent before and after the start reach stdin in order, then end of input.
  std::string input;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(process->stdio[0].get(), buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(n));
  // Joins the six bytes kept from before the start with the five sent after it. The read loop ends
  // only at the end of input, so this also proves that the half-close got through.
  EXPECT_EQ(input, "early input");
  ASSERT_EQ(::write(process->stdio[1].get(), "bye", 3), 3);
  std::this_thread::sleep_for(50ms);
  host->exitProcess("shell", "shell", 0);
  EXPECT_EQ(withoutProbes(client.readToEnd()), frame(StreamType::stdOut, "bye"));  // probes until the start
  EXPECT_TRUE(client.atEnd());
  // The refused second client adds no attach event.
  EXPECT_EQ(actions(), (std::vector<std::string>{"attach", "die"}));
}

TEST_F(AttachRouteTest, StreamedAttachTakesTheRequestBodyAsInput) {
  addContainer("body", RuntimeStatus::stopped);
  RawClient client(server.socketPath);
  // Without an upgrade the input comes as the chunked request body. "first" is sent before the
  // start, while the body is still open, and the reply's head must come without waiting for the
  // rest.
  ASSERT_TRUE(client.send("POST /containers/body/attach?stream=1&stdin=1&stdout=1 HTTP/1.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
  auto head = client.readUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  startInBackground("body");
  auto process = initProcess("body");
  ASSERT_TRUE(process);
  // Seven bytes with the leading space, then the empty chunk that ends the body and with it the
  // process's input.
  ASSERT_TRUE(client.send("7\r\n second\r\n0\r\n\r\n"));
  std::string input;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(process->stdio[0].get(), buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(input, "first second");  // then end of input: the body ended
  ASSERT_EQ(::write(process->stdio[1].get(), "ok", 2), 2);
  std::this_thread::sleep_for(50ms);
  host->exitProcess("body", "body", 0);
  auto body = chunkedBody(client);
  EXPECT_EQ(withoutProbes(body), frame(StreamType::stdOut, "ok"));
}

TEST_F(AttachRouteTest, ClientLeavingARunningProcessIsADetachAndTheExitStillCounts) {
  addContainer("leaver", RuntimeStatus::stopped);
  {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send("POST /containers/leaver/attach?stream=1&stdin=1&stdout=1 HTTP/1.1\r\n" + upgradeHeaders +
                            "\r\n"));
    client.readUntil("\r\n\r\n");
    startInBackground("leaver");
    ASSERT_TRUE(initProcess("leaver"));
    // The client must leave only after the start has registered the process; leaving earlier is
    // another case, tested further down.
    ASSERT_TRUE(eventually([&] { return ProcessRegistry::shared().get("leaver") != nullptr; }));
  }
  auto process = host->process("leaver", "leaver");
  // The client's leaving ends the process's input; the process goes on and may still write.
  char byte;
  EXPECT_EQ(::read(process->stdio[0].get(), &byte, 1), 0);
  // Waits for the detach to follow the attach, which keeps it ahead of the die event caused below.
  ASSERT_TRUE(eventually([&] { return events->queued() >= 2; }));
  // The write must succeed with no client left, so the server has to go on reading the output
  // until the process ends.
  EXPECT_EQ(::write(process->stdio[1].get(), "unread", 6), 6);
  host->exitProcess("leaver", "leaver", 9);
  EXPECT_TRUE(eventually([&] { return ContainerExitCodeStore::shared().get("leaver") == 9; }));
  // The die event comes from the server's side in its own time, and actions() would miss it if it
  // were not queued yet.
  EXPECT_TRUE(eventually([&] { return events->queued() >= 3; }));
  EXPECT_EQ(actions(), (std::vector<std::string>{"attach", "detach", "die"}));
}

// A container created with OpenStdin: an output-only attachment before the start hands no
// input over (the host holds it open), and an attachment with input to the running container
// feeds the host's held input until the client half-closes.
TEST_F(AttachRouteTest, HeldOpenInputTakesTheInputOfALaterAttachment) {
  for (bool openStdin : {true, false}) {
    SCOPED_TRACE(openStdin ? "OpenStdin" : "closed");
    const std::string id = openStdin ? "held" : "plain";
    // Built by hand because addContainer has no way to set openStdin before the container is
    // added.
    auto s = container_test::snapshot(id, RuntimeStatus::stopped);
    s.configuration.initProcess.openStdin = openStdin;
    add(s);
    {
      RawClient client(server.socketPath);
      ASSERT_TRUE(client.send("POST /containers/" + id + "/attach?stream=1&stdout=1 HTTP/1.1\r\n" + upgradeHeaders + "\r\n"));
      ASSERT_EQ(client.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
      startInBackground(id);
      auto process = initProcess(id);
      ASSERT_TRUE(process);
      // With OpenStdin the start passes no input pipe and leaves the input to the host. Otherwise
      // the process gets one.
      EXPECT_EQ(process->stdio[0].valid(), !openStdin);
    }
    // The process exists before its start is over; a later attachment needs the container running.
    waitForStarts();
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send("POST /containers/" + id + "/attach?stream=1&stdin=1&stdout=1 HTTP/1.1\r\n" +
                            upgradeHeaders + "\r\n"));
    ASSERT_EQ(client.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    auto process = host->process(id, id);
    // Only the container with held input receives the later attachment's pipe. For the other the
    // attachment is still accepted, but its input has nowhere to go.
    ASSERT_EQ(process->attachedInputs.size(), openStdin ? 1u : 0u);
    ASSERT_TRUE(client.send("hi\n"));
    client.shutdownWrite();
    if (openStdin) {
      std::string input;
      char buffer[64];
      ssize_t n;
      while ((n = ::read(process->attachedInputs[0].get(), buffer, sizeof buffer)) > 0)
        input.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(input, "hi\n");  // then end of input
    }
    host->exitProcess(id, id, 0);
    client.readToEnd();
  }
}

// Words are read in any mix of case, and a parameter that is absent stays unset, which is
// different from false. An empty value counts as a bad word and is refused.
TEST(AttachQuery, BooleanWordsAndAbsence) {
  Http::Request request("POST", "/containers/x/attach?stream=TRUE&logs=on&stdin=0&stdout=False&detachKeys=ctrl-p");
  auto query = ContainerAttachQuery::decode(request);
  EXPECT_EQ(query.stream, true);
  EXPECT_EQ(query.logs, true);
  EXPECT_EQ(query.stdIn, false);
  EXPECT_EQ(query.stdOut, false);
  EXPECT_EQ(query.stdErr, std::nullopt);
  EXPECT_EQ(query.detachKeys, "ctrl-p");
  Http::Request one("POST", "/containers/x/attach?stderr=1");
  EXPECT_EQ(ContainerAttachQuery::decode(one).stdErr, true);
  for (const char* bad : {"yes", "2", ""}) {
    Http::Request refused("POST", std::string("/containers/x/attach?stdin=") + bad);
    EXPECT_THROW(ContainerAttachQuery::decode(refused), Http::HttpError) << bad;
  }
}

TEST_F(AttachRouteTest, ClientLeavingBeforeTheStartReleasesPipesAndHandOff) {
  struct Case {
    std::string name;
    std::string request;
  };
  // The ids in the requests must follow the order of the cases, because the loop numbers its
  // containers gone-1 and gone-2 to match.
  const Case cases[] = {
      {"upgraded", "POST /containers/gone-1/attach?stream=1&stdin=1 HTTP/1.1\r\n" + upgradeHeaders + "\r\n"},
      {"streamed", "POST /containers/gone-2/attach?stream=1&stdout=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "gone-" + std::to_string(++n);
    addContainer(id, RuntimeStatus::stopped);
    {
      RawClient client(server.socketPath);
      ASSERT_TRUE(client.send(c.request));
      client.readUntil("\r\n\r\n");
      // Waiting for the count of one shows that the attachment is parked, so that closing the
      // client tests its release and not a request that never got so far. The store is shared, so
      // no other attachment may be waiting.
      ASSERT_TRUE(eventually([&] { return PendingAttachStart::shared().size() == 1; })) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return PendingAttachStart::shared().size() == 0; })) << c.name;
    // A later attach is not refused, and the start finds no parked pipes.
    RawClient again(server.socketPath);
    ASSERT_TRUE(again.send(c.request));
    // An entry left behind would answer this second attach with 409, as for a client still
    // waiting.
    EXPECT_EQ(again.readUntil("\r\n\r\n").find("409"), std::string::npos) << c.name;
    again.close();
    EXPECT_TRUE(eventually([&] { return PendingAttachStart::shared().size() == 0; })) << c.name;
  }
}

TEST_F(AttachRouteTest, ResizeReachesOnlyARegisteredProcess) {
  addContainer("tty", RuntimeStatus::stopped, true);
  auto resize = [&](const std::string& query) {
    RawClient client(server.socketPath);
    client.send("POST /containers/tty/resize?" + query + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    return client.readReply().status;
  };
  // The container exists but has no registered process, so the resize is accepted without any
  // effect and reports no event.
  EXPECT_EQ(resize("h=30&w=100"), 200);
  EXPECT_TRUE(actions().empty());

  // Bootstraps on the host directly and registers the process by hand, which gives the route a
  // process to find without a full start.
  auto process = kbtest::runAwaitable(host->containers()->bootstrap("tty", hostservice::Stdio(), {}));
  ProcessRegistry::shared().set("tty", process);
  // Terminal sizes are 16-bit numbers, so 100000 and 70000 both reach the process as 65535, while
  // the event keeps the numbers of the request.
  EXPECT_EQ(resize("h=100000&w=70000"), 200);
  auto state = host->process("tty", "tty");
  // Exactly one resize: the one sent before the process was registered isn't kept and applied
  // later.
  ASSERT_EQ(state->resizes.size(), 1u);
  EXPECT_EQ(state->resizes[0].rows, 65535);
  EXPECT_EQ(state->resizes[0].columns, 65535);
  auto event = kbtest::runAwaitable(events->next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event.Action, "resize");
  EXPECT_EQ(event->event.Actor.Attributes.at("height"), "100000");
  EXPECT_EQ(event->event.Actor.Attributes.at("width"), "70000");
  // The registry outlives this test, so the entry is taken out by hand.
  ProcessRegistry::shared().remove("tty");
}

}  // namespace
