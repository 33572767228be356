#pragma once

#include <exception>
#include <string>

namespace keelbridge {

// what() of a failure, "unknown error" for one that is no std::exception; for logs.
std::string exceptionText(const std::exception_ptr& error);

// Whether the failure is a system error of a full disk or an exhausted disk quota.
bool isNoSpaceLeft(const std::exception& error);

}  // namespace keelbridge
