#include "RunMounts.hpp"

#include "Requests.hpp"
#include "Storage.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace builderd {

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The stages of the Dockerfile so far: their names, how many, and the images they start from.
struct Stages {
  std::set<std::string> names;
  std::size_t count = 0;
  std::set<std::string> images;

  bool known(const std::string& from) const {
    if (names.count(folded(from)) || images.count(from)) return true;
    return !from.empty() && from.size() < 6 && std::all_of(from.begin(), from.end(), isDigit) &&
           std::stoul(from) < count;
  }
};

[[noreturn]] void refuse(const std::string& instruction, const std::string& why) {
  throw Refused("the Dockerfile's \"" + instruction.substr(0, 200) + "\" is refused: " + why);
}

// A path given to a mount: no step of it climbs.
bool climbs(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most && std::all_of(text.begin(), text.end(), isDigit);
}

// One --mount value checked, in its canonical form; `trigger` for an ONBUILD's, whose stages are
// another build's.
std::string checkedMount(const std::string& instruction, const std::string& value, const Stages& stages, bool trigger,
                         std::set<std::string>* caches) {
  std::vector<std::pair<std::string, std::string>> fields;  // key (folded), value; "" for a flag
  std::string type = "bind";
  std::string id, target;
  bool hasId = false;
  if (value.empty() || value.back() == ',') refuse(instruction, "a mount option is empty");
  for (const auto piece : pieces(value, ',')) {
    const std::string field(piece);
    if (field.empty()) refuse(instruction, "a mount option is empty");
    const auto eq = field.find('=');
    auto key = folded(field.substr(0, eq));
    auto text = eq == std::string::npos ? std::string() : field.substr(eq + 1);
    if (key == "type") {
      type = folded(text);
      continue;
    }
    if (key == "dst" || key == "destination") key = "target";
    if (key == "src") key = "source";
    if (key == "id") {
      id = text;
      hasId = true;
      continue;
    }
    if (key == "target") target = text;
    fields.emplace_back(key, eq == std::string::npos ? std::string() : "=" + text);
  }
  if (type == "secret" || type == "ssh")
    refuse(instruction, "the builder gives a step no " + std::string(type == "ssh" ? "SSH agent" : "secrets"));
  if (type != "bind" && type != "cache" && type != "tmpfs")
    refuse(instruction, "the builder gives no mount of type \"" + type + "\"");
  if (hasId && type != "cache") refuse(instruction, "only a cache mount takes an id");
  if (trimmed(target).empty()) refuse(instruction, "a mount names no target");
  for (const auto& [key, given] : fields) {
    const auto text = given.empty() ? std::string() : given.substr(1);
    const bool flag = given.empty() || text == "true" || text == "false";
    if (key == "target") {
      if (climbs(text)) refuse(instruction, "a mount's target climbs with \"..\"");
      if (std::all_of(text.begin(), text.end(), [](char c) { return c == '/' || c == '.'; }))
        refuse(instruction, "a mount's target is the step's root");
    } else if (key == "source" && type != "tmpfs") {
      if (climbs(text)) refuse(instruction, "a mount's source climbs with \"..\"");
    } else if (key == "from" && type != "tmpfs") {
      if (trigger) refuse(instruction, "a trigger's mount names no stage of the build it runs in");
      if (!stages.known(text)) refuse(instruction, "from=" + text + " names no earlier stage or base image of this build");
    } else if ((key == "ro" || key == "readonly" || key == "rw" || key == "readwrite") && flag && type != "tmpfs") {
    } else if (key == "sharing" && type == "cache") {
      if (text != "shared" && text != "private" && text != "locked") refuse(instruction, "sharing=" + text + " is no sharing mode");
    } else if (key == "mode" && type != "bind") {
      if (!digits(text, 4) || text.find_first_of("89") != std::string::npos) refuse(instruction, "mode=" + text + " is no mode");
    } else if ((key == "uid" || key == "gid") && type == "cache") {
      if (!digits(text, 10)) refuse(instruction, key + "=" + text + " is no ID");
    } else if ((key == "size" || key == "tmpfs-size") && type == "tmpfs") {
      if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) refuse(instruction, key + "=" + text + " is no size");
    } else {
      refuse(instruction, "the builder takes no mount option \"" + key + "\" for a " + type + " mount");
    }
  }
  std::string out = "type=" + type;
  if (type == "cache") {
    // The key climbs nowhere: buildah is given a name of its own for it.
    const auto folder = cacheFolderName(id.empty() ? target : id);
    if (caches) caches->insert(folder);
    out += ",id=" + folder;
  }
  for (const auto& [key, given] : fields) out += "," + key + given;
  return out;
}

// One instruction, continuation lines joined, checked; gives it as buildah is to read it.
std::string checkedInstruction(const std::string& text, Stages& stages, bool trigger, std::set<std::string>* caches) {
  std::size_t p = 0;
  while (p < text.size() && blank(text[p])) ++p;
  auto end = p;
  while (end < text.size() && !blank(text[end])) ++end;
  const auto keyword = text.substr(p, end - p);
  const auto word = folded(keyword);
  const auto afterKeyword = end;
  if (word == "onbuild") {
    if (trigger) return text;  // refused by buildah itself
    const auto inner = checkedInstruction(text.substr(afterKeyword), stages, true, caches);
    return inner == text.substr(afterKeyword) ? text : text.substr(0, afterKeyword) + " " + inner;
  }
  if (word != "run" && word != "from" && word != "copy" && word != "add") return text;
  // Its flags: words that begin with "--", each with its value after "=".
  std::vector<std::string> flags;
  p = afterKeyword;
  for (;;) {
    while (p < text.size() && blank(text[p])) ++p;
    if (text.compare(p, 2, "--") != 0) break;
    auto stop = p;
    while (stop < text.size() && !blank(text[stop])) ++stop;
    flags.push_back(text.substr(p, stop - p));
    p = stop;
  }
  const auto command = text.substr(p);
  if (word == "from") {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < command.size();) {
      while (at < command.size() && blank(command[at])) ++at;
      auto stop = at;
      while (stop < command.size() && !blank(command[stop])) ++stop;
      if (stop > at) words.push_back(command.substr(at, stop - at));
      at = stop;
    }
    if (!trigger) {
      if (!words.empty()) stages.images.insert(words.front());
      if (words.size() >= 3 && folded(words[1]) == "as") stages.names.insert(folded(words[2]));
      ++stages.count;
    }
    return text;
  }
  bool changed = false;
  for (auto& flag : flags) {
    const auto eq = flag.find('=');
    const auto name = folded(flag.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
    const auto value = eq == std::string::npos ? std::string() : flag.substr(eq + 1);
    if (word != "run") {
      if (name == "from" && !trigger && !stages.known(value))
        refuse(text, "--from=" + value + " names no earlier stage or base image of this build");
      continue;
    }
    if (name == "mount") {
      if (eq == std::string::npos) refuse(text, "--mount gives no options");
      // Quoted or escaped options are read one way here and maybe another by buildah: none is taken.
      if (value.find_first_of("\"'\\`") != std::string::npos) refuse(text, "a mount's options are quoted or escaped");
      auto checked = "--mount=" + checkedMount(text, value, stages, trigger, caches);
      changed = changed || checked != flag;
      flag = std::move(checked);
    } else if (name == "network") {
      if (value != "default" && value != "none") refuse(text, "a step is on its build's network, or on none");
    } else if (name == "security") {
      if (value != "sandbox") refuse(text, "a step runs confined");
    } else {
      refuse(text, "the builder takes no RUN option --" + name);
    }
  }
  if (!changed) return text;
  std::string out = keyword;
  for (const auto& flag : flags) out += " " + flag;
  return out + " " + command;
}

}  // namespace

std::string cacheFolderName(std::string_view key) { return sha256Hex(key); }

std::string checkedDockerfile(std::string_view dockerfile, std::set<std::string>* caches) {
  std::vector<std::string> lines;
  for (const auto line : pieces(dockerfile, '\n')) lines.emplace_back(line);
  char escape = '\\';
  bool directives = true;
  Stages stages;
  std::string out;
  auto continues = [&](std::string_view line) {
    line = trimmed(line);
    return !line.empty() && line.back() == escape;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto body = trimmed(line);
    if (body.empty() || body.front() == '#') {
      // Parser directives come first: "# escape=`" changes the continuation character.
      if (directives && !body.empty()) {
        auto directive = trimmed(body.substr(1));
        auto eq = directive.find('=');
        auto key = eq == std::string_view::npos ? std::string() : folded(trimmed(directive.substr(0, eq)));
        if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
          if (key == "escape") {
            auto value = trimmed(directive.substr(eq + 1));
            if (value != "\\" && value != "`") throw Refused("the Dockerfile's escape directive is no escape character");
            escape = value.front();
          }
          out += line + "\n";
          continue;
        }
      }
      directives = false;
      out += line + "\n";
      continue;
    }
    directives = false;
    // The instruction and its continuation lines; comment and empty lines among them are not
    // part of it.
    std::string joined;
    std::string verbatim;
    std::size_t j = i;
    for (bool more = true; more && j < lines.size(); ++j) {
      const auto& part = lines[j];
      verbatim += part + "\n";
      const auto inner = trimmed(part);
      if (j > i && (inner.empty() || inner.front() == '#')) continue;
      more = continues(part);
      if (more) {
        auto cut = part.find_last_not_of(" \t\r");
        joined += part.substr(0, cut);
      } else {
        joined += part;
      }
    }
    i = j - 1;
    auto checked = checkedInstruction(joined, stages, false, caches);
    out += checked == joined ? verbatim : checked + "\n";
  }
  if (!dockerfile.empty() && dockerfile.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

}  // namespace builderd
