#pragma once
// The Dockerfile instructions of docker import's --change (CMD, ENTRYPOINT, ENV, LABEL, USER,
// WORKDIR, EXPOSE, VOLUME), applied one at a time to the configuration of the new image.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace keelbridge {

struct SynthesizedImageConfig {
  std::optional<std::string> user;
  std::set<std::string> exposedPorts;
  std::vector<std::string> env;  // name=value, in order of first setting
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> cmd;
  std::set<std::string> volumes;
  std::optional<std::string> workingDir;
  std::map<std::string, std::string> labels;

  // The "config" member of an OCI image configuration; empty parts are left out.
  nlohmann::json toDict() const;
  // Replaces the first name=... entry in place, else appends.
  void setEnv(const std::string& key, const std::string& value);
};

class DockerfileChangeError : public std::runtime_error {
 public:
  enum class Kind { invalidInstruction, invalidValue };
  static DockerfileChangeError invalidInstruction(const std::string& instruction);
  static DockerfileChangeError invalidValue(const std::string& instruction, const std::string& value);
  Kind kind() const { return kind_; }

 private:
  DockerfileChangeError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

namespace DockerfileChangeApplier {

// Applies one instruction; blank text changes nothing. Throws DockerfileChangeError, after
// which the pairs of ENV or LABEL before the faulty one stay applied.
void applyOne(const std::string& change, SynthesizedImageConfig& config);

struct Token {
  std::string first;
  std::optional<std::string> remainder;
};
// The first shell-like token (quotes and escapes kept) and what follows it.
Token splitFirstToken(const std::string& text);
// Quotes and escapes removed; an unclosed quote throws invalidValue.
std::string dequote(const std::string& token, const std::string& instruction);
std::vector<std::string> tokenize(const std::string& text, const std::string& instruction);

}  // namespace DockerfileChangeApplier

}  // namespace keelbridge
