/*
 * Parses one --change instruction and folds it into the image configuration. applyOne splits off
 * the keyword and hands the value to the parser for that instruction: JSON or shell form, name and
 * value pairs, ports or volumes. Quoting is handled in two passes, first splitFirstToken to find
 * where a token ends and then dequote to strip it, and tokenize repeats both over a whole value.
 * Problems are reported by throwing DockerfileChangeError. toDict then renders the collected state
 * as JSON.
 */
#include "Utilities/Transfer/DockerfileChangeApplier.hpp"

#include <algorithm>
#include <cctype>

namespace keelbridge {

namespace {

using Json = nlohmann::json;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& text, bool lineBreaks) {
  auto skip = [lineBreaks](char c) { return isBlank(c) || (lineBreaks && (c == '\n' || c == '\r' || c == '\v' || c == '\f')); };
  auto begin = std::find_if_not(text.begin(), text.end(), skip);
  // The backward search stops at begin, so text made up of skipped characters gives an empty range
  // instead of an end that lies before its start.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), skip).base();
  return std::string(begin, end);
}

// Renders a set as an object with empty values: {80/tcp} becomes {"80/tcp": {}}.
Json emptyObjectMap(const std::set<std::string>& keys) {
  auto out = Json::object();
  for (const auto& k : keys) out[k] = Json::object();
  return out;
}

std::vector<std::string> parseJsonArray(const std::string& instruction, const std::string& value) {
  // With exceptions turned off, malformed JSON gives a discarded value. That is not an array
  // either, so both cases end in the same error.
  auto parsed = Json::parse(value, nullptr, false);
  if (!parsed.is_array()) throw DockerfileChangeError::invalidValue(instruction, value);
  std::vector<std::string> out;
  for (const auto& e : parsed) {
    if (!e.is_string()) throw DockerfileChangeError::invalidValue(instruction, value);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A value of ["echo","hi"] is taken as the argument list itself, while echo hi becomes /bin/sh,
// -c, "echo hi". A leading bracket commits to JSON: if the text then does not parse, it is
// rejected and not passed to the shell.
std::vector<std::string> parseExecOrShellForm(const std::string& instruction, const std::string& value) {
  if (value.starts_with("[")) return parseJsonArray(instruction, value);
  return {"/bin/sh", "-c", value};
}

std::vector<std::string> parseVolumes(const std::string& instruction, const std::string& value) {
  if (value.starts_with("[")) return parseJsonArray(instruction, value);
  return DockerfileChangeApplier::tokenize(value, instruction);
}

std::vector<std::string> parsePorts(const std::string& value) {
  std::vector<std::string> out;
  std::string piece;
  // The added blank ends the last piece, which would otherwise never be pushed.
  for (char c : value + ' ') {
    if (!isBlank(c)) {
      piece += c;
      continue;
    }
    // A port without a protocol gets tcp: "80 443/udp" gives 80/tcp and 443/udp.
    if (!piece.empty()) out.push_back(piece.find('/') == std::string::npos ? piece + "/tcp" : piece);
    piece.clear();
  }
  return out;
}

// ENV and LABEL: the legacy "name value" form or name=value pairs.
template <class Set>
void applyPairs(const std::string& instruction, const std::string& value, Set set) {
  using namespace DockerfileChangeApplier;
  // The first token decides the form for the whole value. "A hello world" has no equals sign in
  // it, so A is set to "hello world"; "A=1 B=2" is read as two pairs.
  auto token = splitFirstToken(value);
  auto name = dequote(token.first, instruction);
  if (name.find('=') == std::string::npos) {
    if (!token.remainder) throw DockerfileChangeError::invalidValue(instruction, value);
    set(name, dequote(*token.remainder, instruction));
    return;
  }
  // Pairs are split at their first equals sign: A=b=c sets A to "b=c", and A= sets it to the empty
  // string. A token without a name or without the sign is an error.
  for (const auto& pair : tokenize(value, instruction)) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) throw DockerfileChangeError::invalidValue(instruction, pair);
    set(pair.substr(0, eq), pair.substr(eq + 1));
  }
}

}  // namespace

Json SynthesizedImageConfig::toDict() const {
  auto out = Json::object();
  if (user && !user->empty()) out["User"] = *user;
  if (!exposedPorts.empty()) out["ExposedPorts"] = emptyObjectMap(exposedPorts);
  if (!env.empty()) out["Env"] = env;
  // Tests for presence, not for content: an entrypoint or command set to [] is written as an empty
  // array, and one that was not set is left out.
  if (entrypoint) out["Entrypoint"] = *entrypoint;
  if (cmd) out["Cmd"] = *cmd;
  if (!volumes.empty()) out["Volumes"] = emptyObjectMap(volumes);
  if (workingDir && !workingDir->empty()) out["WorkingDir"] = *workingDir;
  if (!labels.empty()) out["Labels"] = labels;
  return out;
}

void SynthesizedImageConfig::setEnv(const std::string& key, const std::string& value) {
  // The equals sign belongs to the prefix, so setting PATH does not match an entry such as
  // PATHEXT=x.
  auto prefix = key + "=";
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  if (it != env.end()) *it = prefix + value;
  else env.push_back(prefix + value);
}

DockerfileChangeError DockerfileChangeError::invalidInstruction(const std::string& instruction) {
  return {Kind::invalidInstruction, instruction + " is not a supported --change instruction"};
}

DockerfileChangeError DockerfileChangeError::invalidValue(const std::string& instruction, const std::string& value) {
  return {Kind::invalidValue, "invalid value for " + instruction + ": " + value};
}

namespace DockerfileChangeApplier {

void applyOne(const std::string& change, SynthesizedImageConfig& config) {
  // Line breaks are removed at the ends only; those inside the text stay part of the value.
  auto text = trim(change, true);
  if (text.empty()) return;
  auto split = text.find_first_of(" \t");
  // A keyword with nothing after it ends here too, whatever the keyword is.
  if (split == std::string::npos) throw DockerfileChangeError::invalidInstruction(text);
  auto keyword = text.substr(0, split);
  // toupper needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return std::toupper(c); });
  auto value = trim(text.substr(split + 1), false);
  if (value.empty()) throw DockerfileChangeError::invalidValue(keyword, "");

  // CMD, ENTRYPOINT, USER and WORKDIR replace what was set before. ENV and LABEL replace by name,
  // and EXPOSE and VOLUME add to their sets. USER and WORKDIR take the value as it stands, quotes
  // included.
  if (keyword == "CMD") config.cmd = parseExecOrShellForm(keyword, value);
  else if (keyword == "ENTRYPOINT") config.entrypoint = parseExecOrShellForm(keyword, value);
  else if (keyword == "ENV")
    applyPairs(keyword, value, [&](const std::string& k, const std::string& v) { config.setEnv(k, v); });
  else if (keyword == "LABEL")
    applyPairs(keyword, value, [&](const std::string& k, const std::string& v) { config.labels[k] = v; });
  else if (keyword == "USER") config.user = value;
  else if (keyword == "WORKDIR") config.workingDir = value;
  else if (keyword == "EXPOSE")
    for (auto& port : parsePorts(value)) config.exposedPorts.insert(port);
  else if (keyword == "VOLUME")
    for (auto& volume : parseVolumes(keyword, value)) config.volumes.insert(volume);
  else throw DockerfileChangeError::invalidInstruction(keyword);
}

Token splitFirstToken(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  // Blank text gives an empty token and no remainder, which ends the loop in tokenize.
  if (i == text.size()) return {};
  auto start = i;
  bool escape = false;
  char quote = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (escape) escape = false;
    else if (c == '\\') escape = true;
    else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') quote = c;
    else if (isBlank(c)) break;
  }
  Token token{text.substr(start, i - start), std::nullopt};
  // No remainder means the text ended with the token; an empty remainder means that only blanks
  // followed.
  if (i == text.size()) return token;
  while (i < text.size() && isBlank(text[i])) ++i;
  token.remainder = text.substr(i);
  return token;
}

std::string dequote(const std::string& token, const std::string& instruction) {
  std::string out;
  bool escape = false;
  char quote = 0;
  for (char c : token) {
    if (escape) {
      out += c;
      escape = false;
    } else if (c == '\\') escape = true;
    else if (quote) {
      if (c == quote) quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') quote = c;
    else out += c;
  }
  // splitFirstToken lets an unclosed quote run to the end of the text, so it is caught here.
  if (quote) throw DockerfileChangeError::invalidValue(instruction, token);
  return out;
}

std::vector<std::string> tokenize(const std::string& text, const std::string& instruction) {
  std::vector<std::string> out;
  std::string rest = text;
  for (;;) {
    auto token = splitFirstToken(rest);
    // Tests the raw token, so a quoted empty string "" still yields an empty element.
    if (!token.first.empty()) out.push_back(dequote(token.first, instruction));
    if (!token.remainder || token.remainder->empty()) break;
    rest = *token.remainder;
  }
  return out;
}

}  // namespace DockerfileChangeApplier

}  // namespace keelbridge
