#pragma once
// The error a handler throws to answer with a status and a reason text.

#include <stdexcept>
#include <string>

namespace keelbridge::Http {

class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, std::string reason)
      : std::runtime_error(reason), status_(status), reason_(std::move(reason)) {}

  unsigned status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  unsigned status_;
  std::string reason_;
};

// The standard reason phrase of a status ("Not Found"), or "Unknown".
const char* reasonPhrase(unsigned status);

}  // namespace keelbridge::Http
