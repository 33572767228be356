/*
 * Turns a caught failure into text and recognises the ones caused by exhausted storage.
 */
#include "Utilities/Server/ExceptionText.hpp"

#include <cerrno>
#include <system_error>

namespace keelbridge {

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isNoSpaceLeft(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (!system) return false;
  const auto& code = system->code();
  // The number is an errno value only in these two categories; another category may use the same
  // number for something else.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

}  // namespace keelbridge
