/*
 * Carries a failure as a code, a message and an optional link to the error behind it, and maps
 * codes to names and back. A HostError builds its text once, at construction, so what() already
 * covers the whole cause chain, while code and message stay readable on their own. Copies of an
 * error share one const chain.
 */
#pragma once
// The one error type of the host-service client library and daemon.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hostservice {

// Values must run from 0 without gaps and end with interrupted, because codeFromName counts up to
// it; a code placed after it would not be found by name.
enum class ErrorCode {
  unknown,
  invalidArgument,
  internalError,
  exists,
  notFound,
  cancelled,
  invalidState,
  empty,
  timeout,
  unsupported,
  interrupted,
};

// Code name as written in an error's text form ("notFound", "invalidArgument", ...).
constexpr std::string_view codeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown: return "unknown";
    case ErrorCode::invalidArgument: return "invalidArgument";
    case ErrorCode::internalError: return "internalError";
    case ErrorCode::exists: return "exists";
    case ErrorCode::notFound: return "notFound";
    case ErrorCode::cancelled: return "cancelled";
    case ErrorCode::invalidState: return "invalidState";
    case ErrorCode::empty: return "empty";
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::unsupported: return "unsupported";
    case ErrorCode::interrupted: return "interrupted";
  }
  return "unknown";
}

std::optional<ErrorCode> codeFromName(std::string_view name);

class HostError : public std::runtime_error {
 public:
  // The base is initialised first, so describe reads message and cause before the later
  // initialisers move them away.
  HostError(ErrorCode code, std::string message, std::shared_ptr<const HostError> cause = nullptr)
      : std::runtime_error(describe(code, message, cause.get())),
        code_(code),
        message_(std::move(message)),
        cause_(std::move(cause)) {}

  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const HostError* cause() const noexcept { return cause_.get(); }
  std::shared_ptr<const HostError> sharedCause() const noexcept { return cause_; }

  // True when this error or any error in its cause chain carries `code`.
  bool hasCodeInChain(ErrorCode code) const noexcept {
    for (const HostError* e = this; e; e = e->cause())
      if (e->code() == code) return true;
    return false;
  }

  // Text form: codeName: "message" (cause: "<cause description>")
  static std::string describe(ErrorCode code, const std::string& message, const HostError* cause) {
    std::string text{codeName(code)};
    text += ": \"";
    text += message;
    text += '"';
    if (cause) {
      text += " (cause: \"";
      // The cause's text already includes its own cause, so chains nest: notFound: "a" (cause:
      // "timeout: "b"").
      text += cause->what();
      text += "\")";
    }
    return text;
  }

 private:
  ErrorCode code_;
  std::string message_;
  std::shared_ptr<const HostError> cause_;
};

inline std::optional<ErrorCode> codeFromName(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(ErrorCode::interrupted); ++i) {
    auto code = static_cast<ErrorCode>(i);
    if (codeName(code) == name) return code;
  }
  // Text matching no name ends here, whereas "unknown" itself gives ErrorCode::unknown.
  return std::nullopt;
}

}  // namespace hostservice
