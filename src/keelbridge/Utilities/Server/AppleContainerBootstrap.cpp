/*
 * Brings the host container service up: it pings the service, looks for the command-line tool,
 * compares the tool's version, runs the start command and pings once more. ensureRunning() drives
 * these steps and stops at the first one that settles the result, which it returns as an Outcome
 * and prints if there is a message. Ping, tool discovery, expected version, time limits and output
 * stream come from the Environment, so a caller can replace them.
 */
#include "Utilities/Server/AppleContainerBootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <re2/re2.h>
#include <sstream>

#include "BuildInfo/BuildInfo.hpp"
#include "Utilities/Server/ChildProcess.hpp"
#include "Utilities/Server/HostFacts.hpp"

namespace asio = boost::asio;

namespace keelbridge::AppleContainerBootstrap {

namespace {
constexpr const char* attemptingLine = "[ INFO ] Apple Container service not running — attempting to start it...";

}  // namespace

std::string Outcome::message() const {
  switch (kind) {
    case Kind::alreadyRunning: return "";
    case Kind::started: return "[ INFO ] Apple Container service started";
    case Kind::couldNotStart:
      return "[ WARN ] Could not start Apple Container service automatically — run `container system start` manually";
    case Kind::startedButNotResponding:
      return "[ WARN ] `container system start` exited successfully but the service still isn't responding — run "
             "`container system start` manually to see why";
    case Kind::versionMismatch:
      return "[ WARN ] " + toolPath + " reports container " + reportedVersion + ", but this keelbridge expects " +
             expectedVersion + " — not starting the service automatically.\n" +
             "         Run `container system start` yourself with the install you intend to use, or pass "
             "--no-auto-start to skip this step.";
  }
  return "";
}

std::optional<std::string> firstVersionIn(const std::string& text) {
  // Compiled once. The outer parentheses form the group that PartialMatch copies into `match`.
  // "1.2.3-beta" gives "1.2.3", while "v1.2.3" gives nothing because there is no word boundary
  // between "v" and "1".
  static const RE2 pattern(R"((\b\d+\.\d+\.\d+\b))");
  std::string match;
  if (RE2::PartialMatch(text, pattern, &match)) return match;
  return std::nullopt;
}

Environment defaultEnvironment(HostServicePing ping) {
  Environment env;
  env.ping = std::move(ping);
  env.discoverTool = [] { return discoverContainerCLIPath(); };
  env.expectedVersion = getAppleContainerVersion();
  env.out = &std::cout;
  return env;
}

asio::awaitable<std::optional<std::string>> containerCLIVersion(const std::string& toolPath,
                                                                std::chrono::nanoseconds timeout,
                                                                std::chrono::nanoseconds killGrace) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto path = (tmp / (std::string(tempFilePrefix) + boost::uuids::to_string(boost::uuids::random_generator()())))
                        .string();
  // O_EXCL makes the open fail if the name already exists, and the random UUID keeps simultaneous
  // queries from sharing a file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return std::nullopt;

  std::optional<std::string> result;
  // The output goes to a file and not a pipe, so the child cannot stall on a full pipe while it is
  // being waited for.
  if (auto child = ChildProcess::launch(toolPath, {"--version"}, fd)) {
    bool ok = co_await waitForExit(*child, timeout, killGrace);
    if (ok) {
      // Opened again by path because `fd` is write-only.
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      bool utf8 = false;
      const std::string decoded = toValidUtf8(text.str(), &utf8);
      if (in && utf8) result = firstVersionIn(decoded);
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  co_return result;
}

asio::awaitable<bool> runContainerSystemStart(const std::string& toolPath, std::chrono::nanoseconds timeout,
                                              std::chrono::nanoseconds killGrace) {
  // Pushes out buffered lines first, so they cannot show up after anything the child prints.
  std::cout.flush();
  auto child = ChildProcess::launch(toolPath, {"system", "start", "--enable-kernel-install"});
  if (!child) co_return false;
  co_return co_await waitForExit(*child, timeout, killGrace);
}

// `env` is taken by value so that it lives in the coroutine frame and outlasts each suspension.
asio::awaitable<Outcome> ensureRunning(Environment env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  // Prints the message, if there is one, and hands the outcome back, so an exit can print and
  // return in one statement.
  auto report = [&](Outcome outcome) {
    if (auto text = outcome.message(); !text.empty()) out << text << std::endl;
    return outcome;
  };

  if (co_await env.ping(pingTimeout)) co_return Outcome{Outcome::Kind::alreadyRunning};

  auto tool = env.discoverTool();
  if (!tool) {
    // Printed although there is no tool to run, so the warning that follows reads as the result of
    // an attempt.
    out << attemptingLine << std::endl;
    co_return report({Outcome::Kind::couldNotStart});
  }

  auto version = co_await containerCLIVersion(*tool, env.versionQueryTimeout, env.killGracePeriod);
  // Only a version that was read and differs stops the start; an unreadable one (nullopt) lets it
  // go on. With "1.2.3" reported and "1.3.0" expected, nothing is started and the attempt line is
  // not printed.
  if (version && *version != env.expectedVersion)
    co_return report({Outcome::Kind::versionMismatch, *tool, *version, env.expectedVersion});

  out << attemptingLine << std::endl;
  if (!co_await runContainerSystemStart(*tool, env.startCommandTimeout, env.killGracePeriod))
    co_return report({Outcome::Kind::couldNotStart});

  // A successful exit of the command does not prove that the service answers, hence a second ping.
  // It is not repeated.
  if (co_await env.ping(pingTimeout)) co_return report({Outcome::Kind::started});
  co_return report({Outcome::Kind::startedButNotResponding});
}

}  // namespace keelbridge::AppleContainerBootstrap
