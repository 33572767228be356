#pragma once
// The pipe set of a process that the host service runs: the process's ends (stdin read end,
// stdout and stderr write ends) are handed to the host service, the server keeps the others.
// Every descriptor is owned by a UniqueFd; handing one on releases it, never closes it twice.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hostservice/UniqueFd.hpp"

namespace keelbridge {

struct ProcessPipe {
  hostservice::UniqueFd read;
  hostservice::UniqueFd write;

  // A new pipe (close-on-exec), or none when the system refuses one.
  static std::optional<ProcessPipe> make();
};

struct StdioPipes {
  enum Channels : unsigned { standardInput = 1, standardOutput = 2, standardError = 4 };

  std::optional<ProcessPipe> stdinPipe;
  std::optional<ProcessPipe> stdoutPipe;
  std::optional<ProcessPipe> stderrPipe;

  // Makes the requested pipes (stdin, stdout, stderr order; every one is attempted); when one
  // fails all made here are closed and the result is none.
  static std::optional<StdioPipes> make(unsigned channels,
                                        const std::function<std::optional<ProcessPipe>()>& makePipe = ProcessPipe::make);

  // The process's ends (stdin read, stdout write, stderr write); -1 where a pipe is absent.
  std::array<int, 3> stdioArray() const;
  // Hands the process's ends over: they leave this set (moved out, not closed).
  std::array<hostservice::UniqueFd, 3> handOffProcessEnds();

  // Closes every descriptor still held.
  void closeAll();
  // Closes the server's ends only (stdin write, stdout read, stderr read).
  void closeAfterHandoff();

  struct Output {
    std::int32_t exitCode;
    std::string stdoutData;
    std::string stderrData;
  };
  // Drains stdout and stderr (taking their read ends) while awaiting `waiting` for the exit code.
  // A failure of `waiting` is passed on; the drains still end and close their ends.
  boost::asio::awaitable<Output> collectOutput(std::function<boost::asio::awaitable<std::int32_t>()> waiting);
};

}  // namespace keelbridge
