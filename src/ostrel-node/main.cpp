// ostrel-node: starts and stops host-service containers by identifier.

#include <hostservice/Client.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string helperVersion = "0.1.0";
const std::string containerRelease = "1.7.1";
const std::string usage = "usage: ostrel-node start <id>... | stop <id>... | version";

// Writes `message` and a line feed to standard error in one write and ends the process.
[[noreturn]] void fail(const std::string& message, int code) {
  std::string line = message + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::exit(code);
}

void printLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

hostservice::Task<void> start(const std::string& id, hostservice::ContainerClient& client) {
  auto container = co_await client.get(id);
  if (container.status == hostservice::RuntimeStatus::running) co_return;
  auto process = co_await client.bootstrap(container.configuration.id, hostservice::Stdio{}, {});
  co_await process->start();
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) fail(usage, 2);
  const std::string& command = args.front();
  if (command == "version" || command == "--version") {
    printLine("ostrel-node " + helperVersion + " (container " + containerRelease + ")");
    return 0;
  }
  if (command != "start" && command != "stop")
    fail("ostrel-node: unknown command '" + command + "'. " + usage, 2);
  std::vector<std::string> ids(args.begin() + 1, args.end());
  if (ids.empty()) fail("usage: ostrel-node " + command + " <id>...", 2);

  auto client = hostservice::connect()->containers();
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    std::exception_ptr failure;
    try {
      hostservice::runBlocking([&]() -> hostservice::Task<void> {
        if (command == "stop") {
          hostservice::ContainerStopOptions options;
          co_await client->stop(id, options);
        } else {
          co_await start(id, *client);
        }
      });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) failures.push_back(id + ": " + describe(failure));
    else printLine((command == "stop" ? "stopped " : "started ") + id);
  }
  if (failures.empty()) return 0;
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  fail("ostrel-node " + command + " failed for " + joined, 1);
}
