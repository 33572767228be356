#pragma once
// The code of the HostError a call throws (a test failure when it throws none).

#include <hostservice/Error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace hosttest {

inline hostservice::ErrorCode codeOf(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const hostservice::HostError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  ADD_FAILURE() << "no error";
  return hostservice::ErrorCode::unknown;
}

}  // namespace hosttest
