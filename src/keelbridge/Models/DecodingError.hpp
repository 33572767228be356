#pragma once
// The one failure of record decoding: what went wrong and the path of keys to the value.
// A request body that fails to decode is answered 400 with what() as the message.

#include <exception>
#include <string>
#include <string_view>

namespace Models {

class DecodingError : public std::exception {
 public:
  enum class Kind {
    invalidJson,   // the bytes are not JSON
    typeMismatch,  // a value of another JSON type than the field's
    missingKey,    // a required key is not in the object
    nullValue,     // a required key holds null
    notWhole,      // an integer field holds a number with a fraction
    outOfRange,    // an integer field holds a number outside its range
    tooDeep,       // nesting beyond what a body may hold
  };

  DecodingError(Kind kind, std::string detail);

  Kind kind() const noexcept { return kind_; }
  // Keys from the body's root to the failing value, e.g. "HostConfig.PortBindings.80/tcp[0].HostPort";
  // empty when the failure is at the root.
  const std::string& keyPath() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }
  // "key \"HostConfig.Memory\": expected an integer, found a string"
  const char* what() const noexcept override { return message_.c_str(); }

  // Used while the failure travels up through enclosing records, lists and maps.
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);

 private:
  void rebuild();

  Kind kind_;
  std::string detail_;
  std::string path_;
  std::string message_;
};

}  // namespace Models
