/*
 * Drives the exec endpoints over a socket against a fake host: create, inspect, start and resize,
 * each on a fresh connection. Create gives an id, start launches a process in the fake, and
 * inspect shows the state the routes have recorded. Tests look into the fake to see what was
 * really launched, and inject faults into it to reach the failure paths. The ExecSteps tests at
 * the end call the route's helper functions directly, with no server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hostservice/fake/FakeHost.hpp>

#include "Clients/ClientContainerService.hpp"
#include "Http/TestSupport.hpp"
#include "Routes/Containers/ExecRoutes.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;
using hostservice::RuntimeStatus;

// The environment and working directory matter to the start tests: an exec inherits them unless
// its own request overrides them.
hostservice::ContainerSnapshot containerNamed(const std::string& id, RuntimeStatus status) {
  hostservice::ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.image.reference = "docker.io/library/busybox:latest";
  s.configuration.initProcess.executable = "sleep";
  s.configuration.initProcess.environment = {"A=1", "B=3"};
  s.configuration.initProcess.workingDirectory = "/root";
  s.status = status;
  return s;
}

class ExecRoutesTest : public ::testing::Test {
 protected:
  // One container runs and one is stopped, since create accepts only a running one. The routes are
  // registered before the server starts.
  void SetUp() override {
    host->addContainer(containerNamed("c1", RuntimeStatus::running));
    host->addContainer(containerNamed("s1", RuntimeStatus::stopped));
    ClientContainerService::Options options;
    options.dataDirectory = server.dir + "/data";
    options.hostsRoot = server.dir + "/hosts";
    ExecRoute{std::make_shared<ClientContainerService>(host, options), host}.boot(server.app);
    server.start();
  }

  // With withBody false neither Content-Type nor Content-Length is sent, which is how a missing
  // body is told apart from one of zero length.
  kbtest::Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                        bool withBody = true) {
    kbtest::RawClient client(server.socketPath);
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (withBody) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    client.send(head + "\r\n" + body);
    return client.readReply();
  }

  static std::string message(const kbtest::Reply& reply) { return nlohmann::json::parse(reply.body).value("message", ""); }

  // Works only while c1 is running, so a test that stops the container must create its instances
  // first. A failed expectation does not return, so a refused create would then throw at the
  // missing Id.
  std::string create(const std::string& body) {
    auto reply = request("POST", "/containers/c1/exec", body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return nlohmann::json::parse(reply.body).at("Id").get<std::string>();
  }

  nlohmann::json inspect(const std::string& id) {
    auto reply = request("GET", "/exec/" + id + "/json", "", false);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }

  // The process the fake made for a command.
  std::shared_ptr<hostservice::fake::FakeProcessState> processRunning(const std::string& executable) {
    // Held for the whole scan because the server can change the map at the same time. The first
    // match wins, so tests that look up a process give each exec its own command name.
    std::lock_guard lock(host->mutex);
    for (auto& [key, process] : host->processes)
      if (process->configuration.executable == executable) return process;
    return nullptr;
  }

  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  kbtest::TestServer server;
};

TEST_F(ExecRoutesTest, CreateRefusesBadRequests) {
  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string message;
  };
  // The last rows fix the order of the checks: the body is parsed before the container is looked
  // up, so bad JSON for an unknown container gives 400 and not 404. A known but stopped container
  // gives 409.
  for (const auto& c : std::vector<Case>{
           {"/containers/c1/exec", std::nullopt, 400, "Request body is required"},
           {"/containers/c1/exec", "{}", 400, "No exec command specified"},
           {"/containers/c1/exec", R"({"Cmd":[]})", 400, "No exec command specified"},
           {"/containers/c1/exec", "null", 400, "Invalid JSON request body"},
           {"/containers/c1/exec", "[1]", 400, "Invalid JSON request body"},
           {"/containers/c1/exec", R"({"Cmd":["sh"],"Tty":"yes"})", 400, "Invalid JSON request body"},
           {"/containers/nope/exec", "not json", 400, "Invalid JSON request body"},
           {"/containers/nope/exec", R"({"Cmd":["sh"]})", 404, "No such container: nope"},
           {"/containers/s1/exec", R"({"Cmd":["sh"]})", 409, "Container is not running"},
       }) {
    auto reply = request("POST", c.target, c.body.value_or(""), c.body.has_value());
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body.value_or("<none>");
    EXPECT_EQ(message(reply), c.message);
  }
}

TEST_F(ExecRoutesTest, CreateThenInspect) {
  auto reply = request("POST", "/v1.41/containers/c1/exec", R"({"Cmd":["sh","-c","ls"],"AttachStderr":true,"Tty":true,"User":"","Env":null,"Privileged":true})");
  ASSERT_EQ(reply.status, 201);
  EXPECT_EQ(reply.head.find("Content-Type"), std::string::npos);
  auto id = nlohmann::json::parse(reply.body).at("Id").get<std::string>();
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  // Compared as text, so the order of the fields counts too. Only stderr was asked for, yet
  // OpenStdout is true and OpenStderr false, because a terminal carries both on one stream. No
  // ExitCode appears before the exec has run.
  EXPECT_EQ(request("GET", "/exec/" + id + "/json", "", false).body,
            R"({"ID":")" + id +
                R"(","Running":false,"ProcessConfig":{"privileged":false,"user":"","tty":true,"entrypoint":"sh","arguments":["-c","ls"],"workingDir":"","env":[]},"OpenStdin":false,"OpenStderr":false,"OpenStdout":true,"CanRemove":true,"ContainerID":"c1","DetachKeys":""})");
  EXPECT_EQ(request("GET", "/exec/NOPE/json", "", false).status, 404);
}

TEST_F(ExecRoutesTest, DetachedStartRecordsTheExitWhenItComes) {
  auto id = create(R"({"Cmd":["worker","x"],"Env":["A=2"],"WorkingDir":"/tmp"})");
  // Cut-off JSON must be refused before the instance is marked started, or the valid start that
  // follows would get 409.
  EXPECT_EQ(request("POST", "/exec/" + id + "/start", R"({"Detach":tru)").status, 400);
  EXPECT_FALSE(inspect(id)["Running"]) << "a bad body leaves the instance startable";

  auto reply = request("POST", "/exec/" + id + "/start", R"({"Detach":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  auto process = processRunning("worker");
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->started);
  EXPECT_EQ(process->configuration.arguments, std::vector<std::string>{"x"});
  EXPECT_EQ(process->configuration.workingDirectory, "/tmp");
  auto env = process->configuration.environment;
  // Sorted because the order of the merged list is not part of the check. The exec's A=2 replaces
  // the container's A=1, while B=3 is inherited.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"A=2", "B=3"}));
  EXPECT_TRUE(inspect(id)["Running"]);

  // An instance can be started once; the 409 comes while the first process is still running.
  auto second = request("POST", "/exec/" + id + "/start", R"({"Detach":true})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(message(second), "Exec instance " + id + " has already been started");

  host->exitProcess("c1", process->id, 3);
  // The exit is recorded in the background after the detached start has replied, so the test polls
  // for it, for 5s at most.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (inspect(id)["Running"] && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto record = inspect(id);
  EXPECT_FALSE(record["Running"]);
  EXPECT_EQ(record["ExitCode"], 3);
}

// The start body's Tty is ignored in both directions: it can neither take the terminal from t1 nor
// give one to t3.
TEST_F(ExecRoutesTest, ProcessKeepsTheTerminalOfItsCreateWhateverTheStartSays) {
  struct Case {
    const char* create;
    const char* start;
    bool terminal;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"Cmd":["t1"],"Tty":true})", R"({"Detach":true,"Tty":false})", true},
           {R"({"Cmd":["t2"],"Tty":true})", R"({"Detach":true})", true},
           {R"({"Cmd":["t3"]})", R"({"Detach":true,"Tty":true})", false},
           {R"({"Cmd":["t4"]})", R"({"Detach":true})", false},
       }) {
    auto id = create(c.create);
    ASSERT_EQ(request("POST", "/exec/" + id + "/start", c.start).status, 200) << c.create << c.start;
    auto process = processRunning(nlohmann::json::parse(c.create)["Cmd"][0].get<std::string>());
    ASSERT_TRUE(process) << c.create;
    EXPECT_EQ(process->configuration.terminal, c.terminal) << c.create << " " << c.start;
  }
}

TEST_F(ExecRoutesTest, StartFailures) {
  EXPECT_EQ(message(request("POST", "/exec/NOPE/start", "{}")), "Exec process not found");

  auto missing = create(R"({"Cmd":["no-such"]})");
  hostservice::fake::Fault fault;
  fault.error = hostservice::HostError(hostservice::ErrorCode::notFound, "failed to find target executable no-such");
  // The fault hits process.start, after the process was created. Its text about the missing
  // executable is what turns the recorded code into 127.
  host->inject("process.start", fault);
  auto reply = request("POST", "/exec/" + missing + "/start", R"({"Detach":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(message(reply).find("failed to find target executable"), std::string::npos);
  EXPECT_EQ(inspect(missing)["ExitCode"], 127);

  auto refused = create(R"({"Cmd":["x"]})");
  fault.error = hostservice::HostError(hostservice::ErrorCode::internalError, "no room");
  // Here the process cannot even be created, and the error does not speak of a missing executable,
  // so the code is -1.
  host->inject("container.createProcess", fault);
  EXPECT_EQ(request("POST", "/exec/" + refused + "/start", R"({"Detach":true})").status, 500);
  EXPECT_EQ(inspect(refused)["ExitCode"], -1);

  auto stopped = create(R"({"Cmd":["x"]})");
  // The container stops only after the create, which would otherwise be refused with 409. The
  // failed start leaves the instance unstarted, unlike the two failures above, which record a
  // code.
  host->setStatus("c1", RuntimeStatus::stopped);
  EXPECT_EQ(request("POST", "/exec/" + stopped + "/start", "{}").status, 500);
  EXPECT_FALSE(inspect(stopped)["Running"]) << "not marked started";
}

TEST_F(ExecRoutesTest, ResizeReachesTheRegisteredProcess) {
  auto id = create(R"({"Cmd":["sh"],"Tty":true})");
  // Sizes are checked before the id: a bad width gives its own message even for an unknown
  // instance, and only a valid size leads to the missing instance being reported.
  EXPECT_EQ(message(request("POST", "/exec/" + id + "/resize?h=0&w=10", "", false)), "Missing or invalid height parameter");
  EXPECT_EQ(message(request("POST", "/exec/NOPE/resize?h=1&w=-5", "", false)), "Missing or invalid width parameter");
  EXPECT_EQ(message(request("POST", "/exec/NOPE/resize?h=1&w=5", "", false)), "No such exec instance: NOPE");
  EXPECT_EQ(request("POST", "/exec/" + id + "/resize?h=10&w=20", "", false).status, 200) << "nothing registered yet";

  // Creates a process directly in the fake and registers it under the exec id, since resize finds
  // its target through the registry and not through the instance.
  auto process = kbtest::runAwaitable(host->containers()->createProcess("c1", "p1", {}, {}));
  ProcessRegistry::shared().set(id, process);
  EXPECT_EQ(request("POST", "/exec/" + id + "/resize?h=100000&w=20", "", false).status, 200);
  // The registry is shared by the whole test program, so the entry must not outlive this test.
  ProcessRegistry::shared().remove(id);
  auto resizes = host->process("c1", "p1")->resizes;
  // Only the resize sent after registration arrived; the earlier 10 by 20 was accepted but not
  // kept for later. The height of 100000 is cut to 65535, the largest 16-bit value.
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].rows, 65535);
  EXPECT_EQ(resizes[0].columns, 20);
}

TEST(ExecSteps, InitialTerminalSize) {
  using Size = std::optional<std::vector<std::int64_t>>;
  // The pair is rows first, then columns. A size counts only for a terminal and only with two
  // values; a lone value or a zero gives none, while 70000 is cut to 65535.
  auto size = ExecRoute::initialTerminalSize(true, Size{{40, 120}});
  ASSERT_TRUE(size);
  EXPECT_EQ(size->rows, 40);
  EXPECT_EQ(size->columns, 120);
  EXPECT_EQ(ExecRoute::initialTerminalSize(true, Size{{70000, 5}})->rows, 65535);
  EXPECT_FALSE(ExecRoute::initialTerminalSize(false, Size{{40, 120}}));
  EXPECT_FALSE(ExecRoute::initialTerminalSize(true, Size{{40}}));
  EXPECT_FALSE(ExecRoute::initialTerminalSize(true, Size{{0, 120}}));
  EXPECT_FALSE(ExecRoute::initialTerminalSize(true, std::nullopt));
}

// Connection is read as a list that must contain Upgrade, and the protocol must be tcp in either
// letter case. The match is exact otherwise, so a trailing space is refused. The last argument may
// be true or false in the accepted cases.
TEST(ExecSteps, UpgradeChoice) {
  EXPECT_TRUE(ExecRoute::shouldHijackStart("keep-alive, Upgrade", "TCP", false));
  EXPECT_TRUE(ExecRoute::shouldHijackStart("Upgrade", "tcp", true));
  EXPECT_FALSE(ExecRoute::shouldHijackStart("close", "tcp", true));
  EXPECT_FALSE(ExecRoute::shouldHijackStart("Upgrade", std::nullopt, true));
  EXPECT_FALSE(ExecRoute::shouldHijackStart("Upgrade", "websocket", true));
  EXPECT_FALSE(ExecRoute::shouldHijackStart("Upgrade", "tcp ", true));
}

TEST(ExecSteps, ConfigAndOverrides) {
  Models::CreateExecRequest request;
  request.Cmd = std::vector<std::string>{"sh"};
  request.AttachStderr = true;
  auto config = ExecRoute::execConfig("name", "native", request);
  // The request names stderr only, yet stdout comes out attached as well.
  EXPECT_TRUE(config.attachStdout);
  EXPECT_TRUE(config.attachStderr);
  EXPECT_FALSE(config.attachStdin);
  // The result is a bit mask: 2 for stdout and 4 for stderr make 6, and a terminal drops the 4.
  EXPECT_EQ(ExecRoute::stdioChannels(config, false), 6u);
  EXPECT_EQ(ExecRoute::stdioChannels(config, true), 2u) << "a terminal has no separate stderr";

  hostservice::ProcessConfiguration process;
  process.environment = {"A=1"};
  process.workingDirectory = "/w";
  process.user.uid = 5;
  config.user = "";
  config.workingDir = "";
  // This first pass leaves the directory at /w and the uid at 5, with no name set; only the second
  // pass below sets a user name.
  ExecRoute::applyProcessOverrides(process, config);
  EXPECT_EQ(process.workingDirectory, "/w");
  EXPECT_EQ(process.user.uid, 5u);
  EXPECT_FALSE(process.user.name);
  config.user = "nobody";
  ExecRoute::applyProcessOverrides(process, config);
  EXPECT_EQ(process.user.name, "nobody");

  // The code is chosen by searching the error text, and letter case counts: the same words with
  // capitals give -1.
  EXPECT_EQ(ExecRoute::failedLaunchExitCode("start: failed to find target executable x"), 127);
  EXPECT_EQ(ExecRoute::failedLaunchExitCode("Failed To Find Target Executable"), -1);
}

}  // namespace
