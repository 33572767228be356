/*
 * Builds the key path of a decoding failure from the inside out and refreshes the message after
 * each step.
 */
#include "Models/DecodingError.hpp"

namespace Models {

DecodingError::DecodingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  rebuild();
}

void DecodingError::prependKey(std::string_view key) {
  if (path_.empty() || path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, ".");
    path_.insert(0, key);
  }
  rebuild();
}

void DecodingError::prependIndex(std::size_t index) {
  // With the path "HostPort", index 0 gives "[0].HostPort"; prependKey("80/tcp") then adds no dot
  // and gives "80/tcp[0].HostPort".
  if (!path_.empty() && path_.front() != '[') path_.insert(0, ".");
  path_.insert(0, "[" + std::to_string(index) + "]");
  rebuild();
}

void DecodingError::rebuild() {
  if (path_.empty()) {
    message_ = detail_;
  } else {
    message_ = "key \"" + path_ + "\": " + detail_;
  }
}

}  // namespace Models
