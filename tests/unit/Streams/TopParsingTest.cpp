/*
 * Covers the steps behind a container's process list: splitting the ps argument string, parsing
 * the ps output into titles and rows, and sorting failed runs into kinds. A lambda takes the place
 * of the ps run, so each test picks the exit status, the output or an exception without needing a
 * container. The coroutine is driven to its end by runAwaitable, which returns its result or lets
 * its exception through.
 */
#include <gtest/gtest.h>

#include "Routes/Containers/ContainerTopRoute.hpp"
#include "StreamsTestSupport.hpp"

namespace {

using namespace keelbridge;
using Rows = std::vector<std::vector<std::string>>;

TEST(ContainerTop, PsArguments) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(ContainerTopRoute::psArguments(std::nullopt), Args{"-ef"});
  EXPECT_EQ(ContainerTopRoute::psArguments("   "), Args{"-ef"});
  EXPECT_EQ(ContainerTopRoute::psArguments("aux"), Args{"aux"});
  EXPECT_EQ(ContainerTopRoute::psArguments(" -o \t pid,comm  "), (Args{"-o", "pid,comm"}));
  EXPECT_EQ(ContainerTopRoute::psArguments("-o 'a b'"), (Args{"-o", "'a", "b'"})) << "no quoting";
}

TEST(ContainerTop, ParseKeepsTheLastColumnWhole) {
  // Four titles mean four cells per row. The row for 7 has two words and is filled up with empty
  // strings. The row for 9 has more words than titles, so the surplus goes into the last cell
  // joined by single spaces, and the double space after echo becomes one. Blank lines give no row.
  auto parsed = ContainerTopRoute::parse("PID   USER     TIME  COMMAND\n"
                                         "    1 root      0:00 sleep 600\r\n"
                                         "   \n"
                                         "\n"
                                         "    7 root\r"
                                         "    9 root      0:00 sh -c echo  hi\n");
  EXPECT_EQ(parsed.Titles, (std::vector<std::string>{"PID", "USER", "TIME", "COMMAND"}));
  EXPECT_EQ(parsed.Processes, (Rows{{"1", "root", "0:00", "sleep 600"},
                                    {"7", "root", "", ""},
                                    {"9", "root", "0:00", "sh -c echo hi"}}));
  EXPECT_TRUE(ContainerTopRoute::parse("PID\n").Processes.empty());
}

TEST(ContainerTop, ParseNeedsAPidColumn) {
  // The last output has a lowercase pid title and still fails, so the title match is
  // case-sensitive.
  for (const char* output : {"", "\n\n", "COMMAND\nsleep\n", "pid cmd\n1 x\n"}) {
    try {
      ContainerTopRoute::parse(output);
      ADD_FAILURE() << output;
    } catch (const ContainerTopError& e) {
      EXPECT_EQ(e.kind(), ContainerTopError::Kind::missingPIDColumn);
    }
  }
}

ContainerTopError::Kind topFailure(ContainerPSResult result, bool throws = false) {
  ContainerTopRoute::RunPS run = [result, throws](const hostservice::ContainerSnapshot&,
                                                  std::vector<std::string>) -> boost::asio::awaitable<ContainerPSResult> {
    // An awaitable's body starts when it is awaited, so this exception arises at the await and not
    // at the call.
    if (throws) throw std::runtime_error("cannot start");
    co_return result;
  };
  try {
    kbtest::runAwaitable(ContainerTopRoute::top(hostservice::ContainerSnapshot{}, std::nullopt, run));
  } catch (const ContainerTopError& e) {
    return e.kind();
  }
  // This is not a ContainerTopError, so when top succeeds it leaves the helper and fails the
  // calling test.
  throw std::logic_error("no failure");
}

TEST(ContainerTop, ExitStatusesMapToFailures) {
  EXPECT_EQ(topFailure({127, "", ""}), ContainerTopError::Kind::psNotFound);
  EXPECT_EQ(topFailure({0, "", ""}, true), ContainerTopError::Kind::psNotFound);
  EXPECT_EQ(topFailure({1, "", " bad option \n"}), ContainerTopError::Kind::psFailed);
  ContainerTopRoute::RunPS run = [](const hostservice::ContainerSnapshot&,
                                    std::vector<std::string> args) -> boost::asio::awaitable<ContainerPSResult> {
    // Puts the first argument into the output, so the parsed row proves that a missing argument
    // string reached ps as -ef.
    co_return ContainerPSResult{0, "PID CMD\n1 " + args.at(0) + "\n", ""};
  };
  auto answer = kbtest::runAwaitable(ContainerTopRoute::top(hostservice::ContainerSnapshot{}, std::nullopt, run));
  EXPECT_EQ(answer.Processes, (Rows{{"1", "-ef"}}));
}

}  // namespace
