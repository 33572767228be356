/*
 * Condenses the output of a build into one failure message. Lines go in one at a time through
 * see(), which sorts them into the current instruction, a bounded tail of output and the latest
 * error line. failure() combines the three afterwards, its wording chosen by whether a RUN step
 * left an exit status.
 */
#include "StepLog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace builderd {
namespace {

// "STEP 2/5: RUN make" or "[1/2] STEP 2/5: RUN make": the instruction.
std::optional<std::string> stepInstruction(const std::string& line) {
  std::size_t at = 0;
  if (line.starts_with("[")) {
    at = line.find("] ");
    if (at == std::string::npos) return std::nullopt;
    at += 2;
  }
  if (line.compare(at, 5, "STEP ") != 0) return std::nullopt;
  auto colon = line.find(": ", at);
  if (colon == std::string::npos) return std::nullopt;
  // Only digits and slashes may stand before the colon, so output such as "STEP one: x" is not
  // taken for a new instruction.
  for (auto i = at + 5; i < colon; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i])) && line[i] != '/') return std::nullopt;
  return line.substr(colon + 2);
}

}  // namespace

void StepLog::see(const std::string& line) {
  if (auto step = stepInstruction(line)) {
    step_ = *step;
    lines_.clear();
    return;
  }
  if (line.starts_with("Error: ")) {
    error_ = line.substr(7);
    return;
  }
  // buildah's own notes on the step's process and its commits.
  if (line.starts_with("subprocess exited with status") || line.starts_with("--> ") || line.starts_with("COMMIT") ||
      line.find("] COMMIT") != std::string::npos)
    return;
  lines_.push_back(line);
  if (lines_.size() > kLinesKept) lines_.pop_front();
}

std::string StepLog::failure(int status) const {
  std::string text;
  auto code = exitStatus();
  // command() cuts four characters off the instruction, so it is called only once the "RUN "
  // prefix is known.
  if (code && step_.starts_with("RUN ")) text = "The command '" + command() + "' returned a non-zero code: " + *code;
  else if (!error_.empty()) text = error_;
  else text = "build failed: exit status " + std::to_string(status);
  for (const auto& l : lines_) text += "\n" + l;
  return text;
}

std::optional<std::string> StepLog::exitStatus() const {
  static const std::string marker = ": exit status ";
  // The last marker counts, as the error may quote text holding another one.
  auto at = error_.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  auto code = error_.substr(at + marker.size());
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return code;
}

// The command of a RUN step as the shell or exec form gives it.
std::string StepLog::command() const {
  std::string rest = step_.substr(4);
  // "--mount=type=cache make all" becomes "make all".
  while (rest.starts_with("--")) {  // RUN --mount=… and the like
    auto space = rest.find(' ');
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  }
  if (rest.starts_with("[")) {
    // Parsed without exceptions: a shell test such as "[ -f x ] && make" is no JSON array and
    // falls through to the shell form.
    auto words = nlohmann::json::parse(rest, nullptr, false);
    if (words.is_array() && std::all_of(words.begin(), words.end(), [](const auto& w) { return w.is_string(); })) {
      std::string joined;
      for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w.template get<std::string>();
      return joined;
    }
  }
  return "/bin/sh -c " + rest;
}

}  // namespace builderd
