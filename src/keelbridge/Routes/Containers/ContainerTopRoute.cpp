/*
 * Lists the processes of a running container by running ps inside it and turning the printed table
 * into titles and rows. The handler checks the container's state, then top() splits the arguments,
 * awaits the runner it was given and either parses the output or throws a ContainerTopError, which
 * the handler maps to an HTTP error. execPS supplies a runner that creates the process through the
 * host service. Output passes through validUtf8 before it is split, because it ends up in JSON.
 */
#include "Routes/Containers/ContainerTopRoute.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <hostservice/Client.hpp>

#include "Http/HttpError.hpp"
#include "Utilities/Server/StdioPipes.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A run of blanks counts as one separator, so no field is ever empty and a line of blanks alone
// gives an empty list.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // After trailing blanks both positions stand at the end, and nothing is added.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Text trimmed of white space and line breaks at both ends.
std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xE2 shifted by 4 is 0xE, so 3 bytes.
    // Continuation bytes and values from 0xF8 up give 0, which is invalid.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Checked first, so that the loop below never reads past the end of a sequence cut short.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII characters.
    if (valid && length == 2) valid = c >= 0xC2;
    if (valid && length == 3) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one from 0xA0 up encodes a
      // surrogate, which UTF-8 does not allow.
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (valid && length == 4) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      // Rules out overlong forms after 0xF0 and code points above U+10FFFF, which begin at 0xF4
      // 0x90.
      valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character behind a broken lead survives: 0xC3 followed
      // by "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

// Lines split at every line break (LF, VT, FF, CR, CRLF, NEL, LS, PS); empty ones dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  auto push = [&](std::size_t end) {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    char c = text[i];
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f') breakLength = 1;
    else if (c == '\r') breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (text.compare(i, 2, "\xC2\x85") == 0) breakLength = 2;
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) breakLength = 3;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    push(i);
    i += breakLength;
    start = i;
  }
  // The last line may lack a line break; after a final break this adds nothing.
  push(text.size());
  return out;
}

std::string notFoundText(const std::string& id) {
  return "Error response from daemon: ps not found in container " + id + "; install procps or busybox ps in the image";
}

}  // namespace

ContainerTopError::ContainerTopError(Kind kind, std::int32_t exitCode, std::string stderrText)
    : std::runtime_error(kind == Kind::psFailed ? "ps failed" : kind == Kind::psNotFound ? "ps not found" : "no PID column"),
      kind_(kind),
      exitCode_(exitCode),
      stderr_(std::move(stderrText)) {}

ContainerTopError ContainerTopError::psFailed(std::int32_t exitCode, std::string stderrText) {
  return ContainerTopError(Kind::psFailed, exitCode, std::move(stderrText));
}
ContainerTopError ContainerTopError::psNotFound() { return ContainerTopError(Kind::psNotFound, 0, {}); }
ContainerTopError ContainerTopError::missingPIDColumn() { return ContainerTopError(Kind::missingPIDColumn, 0, {}); }

std::vector<std::string> ContainerTopRoute::psArguments(const std::optional<std::string>& text) {
  auto args = fields(trimmed(text.value_or("")));
  if (args.empty()) return {"-ef"};
  return args;
}

// The first line gives the titles and each further line one row of exactly as many cells.
ContainerTopResponse ContainerTopRoute::parse(std::string_view output) {
  auto all = lines(output);
  if (all.empty()) throw ContainerTopError::missingPIDColumn();
  ContainerTopResponse response;
  response.Titles = fields(all.front());
  // Whole titles are compared, so "PPID" does not pass for "PID". Success also means there is at
  // least one title, which keeps titles - 1 below from wrapping around.
  if (std::find(response.Titles.begin(), response.Titles.end(), "PID") == response.Titles.end())
    throw ContainerTopError::missingPIDColumn();
  const std::size_t titles = response.Titles.size();
  for (std::size_t n = 1; n < all.size(); ++n) {
    auto values = fields(all[n]);
    if (values.empty()) continue;
    std::vector<std::string> row;
    // All columns but the last take one field each, and the last takes the rest, since a command
    // may contain blanks. With the titles UID, PID and CMD, "root 1 sleep 60" gives "root", "1"
    // and "sleep 60". Runs of blanks within the command shrink to one space.
    std::size_t direct = std::min(values.size(), titles - 1);
    row.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(direct));
    std::string rest;
    for (std::size_t k = direct; k < values.size(); ++k) {
      if (!rest.empty()) rest += ' ';
      rest += values[k];
    }
    row.push_back(std::move(rest));
    // Fills a short row with empty cells: with three titles, "root" alone gives two cells so far,
    // its own and an empty rest. It never cuts, as at most titles cells were added.
    row.resize(titles);
    response.Processes.push_back(std::move(row));
  }
  return response;
}

asio::awaitable<ContainerTopResponse> ContainerTopRoute::top(const hostservice::ContainerSnapshot& container,
                                                             std::optional<std::string> psArgs, RunPS runPS) {
  auto args = psArguments(psArgs);
  ContainerPSResult result;
  try {
    // Whatever the runner throws, including the HttpError of execPS for its pipes, is reported as
    // psNotFound.
    result = co_await runPS(container, std::move(args));
  } catch (...) {
    throw ContainerTopError::psNotFound();
  }
  // 127 is the shell convention for a command that was not found. It has to be tested before the
  // general non-zero case, which would report a failed ps instead.
  if (result.exitCode == 127) throw ContainerTopError::psNotFound();
  if (result.exitCode != 0)
    throw ContainerTopError::psFailed(result.exitCode, std::string(trimmed(validUtf8(result.stderrData))));
  // The repaired text is a temporary that parse only views; it lasts until parse returns, and the
  // response holds its own copies of the fields.
  co_return parse(validUtf8(result.stdoutData));
}

ContainerTopRoute::RunPS ContainerTopRoute::execPS(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients](const hostservice::ContainerSnapshot& container,
                   std::vector<std::string> arguments) -> asio::awaitable<ContainerPSResult> {
    // Starts from a copy of the container's main process, so settings not replaced below carry
    // over to ps.
    auto configuration = container.configuration.initProcess;
    configuration.executable = "ps";
    configuration.arguments = std::move(arguments);
    // No terminal, as the two outputs are collected separately.
    configuration.terminal = false;
    configuration.user = hostservice::ProcessUser{};
    auto pipes = StdioPipes::make(StdioPipes::standardOutput | StdioPipes::standardError);
    if (!pipes) throw Http::HttpError(500, "Failed to create I/O pipes");
    auto ends = pipes->handOffProcessEnds();
    hostservice::Stdio stdio(std::move(ends[0]), std::move(ends[1]), std::move(ends[2]));
    // A fresh ID for each run keeps simultaneous requests on the same container apart.
    auto processId = boost::uuids::to_string(boost::uuids::random_generator()());
    // The process ends went to the host service with the creation; only ours remain here and
    // are closed when `pipes` goes.
    auto process = co_await clients->containers()->createProcess(container.configuration.id, processId,
                                                                  std::move(configuration), std::move(stdio));
    co_await process->start();
    // The wait is handed over instead of awaited first: a ps that fills a pipe blocks until it is
    // read, so waiting for its exit before reading could hang. The capture keeps the process
    // object alive meanwhile.
    std::function<asio::awaitable<std::int32_t>()> waitForExit = [process]() { return process->wait(); };
    auto output = co_await pipes->collectOutput(std::move(waitForExit));
    ContainerPSResult result;
    result.exitCode = output.exitCode;
    result.stdoutData = std::move(output.stdoutData);
    result.stderrData = std::move(output.stderrData);
    co_return result;
  };
}

RouteHandler ContainerTopRoute::handler(std::shared_ptr<ClientContainerProtocol> client, RunPS runPS) {
  return [client, runPS](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    auto psArgs = request.query("ps_args");
    auto container = co_await ContainerRouteSupport::lookUp(*client, *id);
    // Checked before ps is tried, since a failed run would otherwise be reported as a missing ps.
    if (container.status != hostservice::RuntimeStatus::running)
      throw Http::HttpError(409, "Container " + *id + " is not running");
    try {
      auto answer = co_await top(container, psArgs, runPS);
      co_return Http::Response::jsonText(200, Models::encode(answer));
    } catch (const ContainerTopError& e) {
      switch (e.kind()) {
        case ContainerTopError::Kind::psNotFound:
          throw Http::HttpError(500, notFoundText(*id));
        case ContainerTopError::Kind::missingPIDColumn:
          throw Http::HttpError(500, "Couldn't find PID field in ps output");
        case ContainerTopError::Kind::psFailed:
          throw Http::HttpError(500, "ps exited with code " + std::to_string(e.exitCode()) +
                                         (e.stderrText().empty() ? "" : ": " + e.stderrText()));
      }
      // Each case above throws its own error, so this is reached only by a kind that none of them
      // names.
      throw;
    }
  };
}

}  // namespace keelbridge
