#pragma once
// What a build's output says about a failed step: the step, the last lines of its output and
// buildah's error line.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace builderd {

class StepLog {
 public:
  static constexpr std::size_t kLinesKept = 20;

  // One line of buildah's output.
  void see(const std::string& line);
  // "The command '/bin/sh -c …' returned a non-zero code: N" and the step's last output lines,
  // or buildah's error for a step that did not run a command; `status` is buildah's own.
  std::string failure(int status) const;

 private:
  std::optional<std::string> exitStatus() const;
  std::string command() const;

  std::string step_;
  std::deque<std::string> lines_;
  std::string error_;
};

}  // namespace builderd
