/*
 * Parses image references of the form [domain/]path[:tag][@digest], checks each part and puts the
 * text back together. Parsing keeps what was written, while a separate normalising step fills in
 * the default registry, the "library/" prefix and the default tag. Invalid input ends in a
 * HostError with invalidArgument; the isValid functions just return false. The setters apply the
 * same tag and digest checks as the parser, so a changed reference keeps those rules.
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>

#include <algorithm>

namespace hostservice::oci {
namespace {

constexpr std::size_t kMaxNameLength = 255;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void fail(std::string message) {
  throw HostError(ErrorCode::invalidArgument, std::move(message));
}

// [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool isValidPathComponent(std::string_view c) {
  // Since both ends must be a letter or digit, the loop below only has to judge the separators in
  // between.
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  std::size_t i = 0;
  while (i < c.size()) {
    if (isLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      ++i;
      // At most two underscores form one separator: "a__b" passes, while in "a___b" the third is
      // left over and fails the check below.
      if (i < c.size() && c[i] == '_') ++i;
    } else if (c[i] == '-') {
      while (i < c.size() && c[i] == '-') ++i;
    } else {
      return false;
    }
    // A separator must be followed by a letter or digit, so different ones cannot be joined:
    // "a._b" and "a.-b" are refused, "a--b" is not.
    if (i == start || i >= c.size() || !isLowerAlnum(c[i])) return false;
  }
  return true;
}

// A DNS label: [A-Za-z0-9] ([A-Za-z0-9-]* [A-Za-z0-9])?
bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

bool isValidPort(std::string_view port) {
  // The limit of five digits also keeps std::stoul within range, so it cannot throw on a long
  // number.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit))
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

// Accepts a bracketed IPv6-style address or dot-separated labels. Inside the brackets only the
// characters and the presence of a ':' are checked, not the grouping. Outside them an empty label
// fails, so "a..b" and a trailing dot are refused.
bool isValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
             return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                    c == '.';
           }) &&
           inner.find(':') != std::string_view::npos;
  }
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    if (!isValidLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Decides whether the text before the first slash is a registry or part of the path. "team/app"
// has no domain, but "localhost/app", "host:5000/app" and "Team/app" do; an upper-case letter
// counts because a path component cannot contain one.
bool looksLikeDomain(std::string_view component) {
  return component.find_first_of(".:") != std::string_view::npos || component == "localhost" ||
         std::any_of(component.begin(), component.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void validateDigestText(std::string_view digest) {
  if (!isValidDigest(digest))
    fail("invalid digest format: \"" + std::string(digest) +
         "\" (expected sha256: followed by 64 lower-case hexadecimal digits)");
}

}  // namespace

// The prefix must be followed by a complete valid digest; with anything else after it, the text is
// treated as an ordinary reference.
bool isUnnamedReference(std::string_view text) {
  return text.starts_with(kUnnamedPrefix) && isValidDigest(text.substr(kUnnamedPrefix.size()));
}

bool isValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  if (!isAlnum(tag.front()) && tag.front() != '_') return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool isValidDomain(std::string_view domain) {
  std::string_view host = domain;
  // A bracketed address contains colons itself, so its port is looked for only after the ']'.
  if (!domain.empty() && domain.front() == '[') {
    auto close = domain.find(']');
    if (close == std::string_view::npos) return false;
    host = domain.substr(0, close + 1);
    auto rest = domain.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isValidPort(rest.substr(1)))) return false;
    return isValidHost(host);
  }
  auto colon = domain.find(':');
  // Splitting at the first colon leaves any further one in the port, where the digits check
  // refuses it: "host:1:2" has the port "1:2".
  if (colon != std::string_view::npos) {
    host = domain.substr(0, colon);
    if (!isValidPort(domain.substr(colon + 1))) return false;
  }
  return isValidHost(host);
}

// Every component must be valid, and an empty one is not, so leading, trailing and doubled slashes
// are refused.
bool isValidRepositoryPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!isValidPathComponent(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Peels parts off the right end first: digest, tag, then domain, with the path left over. For
// "localhost:5000/app:1.2" the tag is "1.2", the domain "localhost:5000" and the path "app".
// Nothing is defaulted here; missing parts stay unset.
Reference Reference::parse(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (text.empty()) fail("invalid reference format: repository name must have at least one component");
  Reference ref;
  std::string_view rest = text;

  // The digest has to go first: it contains a ':' of its own, which the tag search below would
  // otherwise find.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    auto digest = rest.substr(at + 1);
    validateDigestText(digest);
    ref.digest_ = std::string(digest);
    rest = rest.substr(0, at);
  }
  // A tag follows the last ':' after the last '/'.
  auto lastSlash = rest.rfind('/');
  auto colon = rest.rfind(':');
  // A colon before the last slash belongs to a port, so "localhost:5000/app" has no tag. Without a
  // slash, "localhost:5000" is read as path "localhost" with tag "5000".
  if (colon != std::string_view::npos && (lastSlash == std::string_view::npos || colon > lastSlash)) {
    auto tag = rest.substr(colon + 1);
    if (!isValidTag(tag)) fail("invalid reference format: invalid tag in " + quoted);
    ref.tag_ = std::string(tag);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) fail("invalid reference format: repository name must have at least one component");

  auto firstSlash = rest.find('/');
  // A domain needs a slash after it; "example.com" alone is a repository path.
  if (firstSlash != std::string_view::npos && looksLikeDomain(rest.substr(0, firstSlash))) {
    auto domain = rest.substr(0, firstSlash);
    if (!isValidDomain(domain)) fail("invalid reference format: invalid registry domain in " + quoted);
    ref.domain_ = std::string(domain);
    rest = rest.substr(firstSlash + 1);
  }
  // The path check would refuse capitals too; testing them first gives the clearer message.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    fail("invalid reference format: repository name (" + std::string(rest) + ") must be lowercase");
  if (!isValidRepositoryPath(rest)) fail("invalid reference format: " + quoted);
  // A bare name of 64 hex digits is refused because it would look just like the hex part of a
  // digest. With a domain in front it is allowed.
  if (!ref.domain_ && rest.size() == 64 &&
      std::all_of(rest.begin(), rest.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }))
    fail("invalid repository name (" + std::string(rest) +
         "), cannot specify 64-byte hexadecimal strings");
  ref.path_ = std::string(rest);
  // The limit covers domain, slash and path together, not the path alone.
  if (ref.name().size() > kMaxNameLength)
    fail("invalid reference format: repository name must not be more than 255 characters");
  return ref;
}

// Fills in what parse() left unset. With the default registry, "ubuntu" gets the path
// "library/ubuntu" and the default tag; a reference with a digest gets no tag.
void Reference::normalize(std::string_view defaultDomain) {
  if (!domain_)
    domain_ = std::string(defaultDomain);
  else if (*domain_ == "index.docker.io")
    domain_ = std::string(kDefaultRegistryDomain);
  // Runs after the domain is settled, so that a defaulted or rewritten domain gets the prefix too.
  // A path that already has a slash is kept, so normalising twice adds nothing.
  if (*domain_ == kDefaultRegistryDomain && path_.find('/') == std::string::npos)
    path_ = "library/" + path_;
  if (!tag_ && !digest_) tag_ = std::string(kDefaultTag);
  // Checked again because the added domain and "library/" can push a name past the limit that
  // parse() accepted.
  if (name().size() > kMaxNameLength)
    fail("invalid reference format: repository name must not be more than 255 characters");
}

Reference Reference::parseNormalized(std::string_view text, std::string_view defaultDomain) {
  // normalize() takes the default domain unchecked, so it is validated here, even when the text
  // names its own domain. Empty means the built-in default.
  if (!defaultDomain.empty() && !isValidDomain(defaultDomain))
    fail("invalid registry domain \"" + std::string(defaultDomain) + "\"");
  Reference ref = parse(text);
  ref.normalize(defaultDomain.empty() ? kDefaultRegistryDomain : defaultDomain);
  return ref;
}

std::string Reference::normalizeText(std::string_view text, std::string_view defaultDomain) {
  // An unnamed reference has no repository to complete and is returned as it is.
  if (isUnnamedReference(text)) return std::string(text);
  return parseNormalized(text, defaultDomain).toString();
}

// The default registry's name in references differs from the host to contact, so it is translated
// here and name() keeps the former. Without a domain the result is nullopt; no default is assumed.
std::optional<std::string> Reference::resolvedDomain() const {
  if (!domain_) return std::nullopt;
  if (*domain_ == kDefaultRegistryDomain || *domain_ == "index.docker.io")
    return std::string(kDefaultRegistryHost);
  return domain_;
}

std::string Reference::name() const { return domain_ ? *domain_ + "/" + path_ : path_; }

// The digest wins over the tag when both are set, since it pins the exact content.
std::string Reference::tagOrDigest() const {
  if (digest_) return *digest_;
  if (tag_) return *tag_;
  return std::string(kDefaultTag);
}

std::string Reference::toString() const {
  std::string text = name();
  if (tag_) text += ":" + *tag_;
  if (digest_) text += "@" + *digest_;
  return text;
}

// nullopt clears the tag. The check comes before the assignment, so a refused tag leaves the old
// one in place; setDigest works the same way.
void Reference::setTag(std::optional<std::string> tag) {
  if (tag && !isValidTag(*tag)) fail("invalid tag format: \"" + *tag + "\"");
  tag_ = std::move(tag);
}

void Reference::setDigest(std::optional<std::string> digest) {
  if (digest) validateDigestText(*digest);
  digest_ = std::move(digest);
}

}  // namespace hostservice::oci
