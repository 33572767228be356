#pragma once
// OCI image references: parsing, normalisation and text forms.
//
// Grammar: [domain "/"] path [":" tag] ["@" digest]. A first path component is a domain
// when it holds "." or ":" or is "localhost". Malformed input throws
// HostError(invalidArgument) with a description of what is wrong.

#include <optional>
#include <string>
#include <string_view>

namespace hostservice::oci {

// Domain of the public registry that short names belong to.
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";
// Host that serves the public registry's API.
inline constexpr std::string_view kDefaultRegistryHost = "registry-1.docker.io";
// Legacy index address that also names the public registry.
inline constexpr std::string_view kLegacyRegistryIndex = "https://index.docker.io/v1/";
inline constexpr std::string_view kDefaultTag = "latest";

class Reference {
 public:
  // Parses a reference as written (no defaults applied). Throws HostError(invalidArgument).
  static Reference parse(std::string_view text);

  // Parses and normalises in one step: default registry domain, "library/" for single
  // names on the default registry, tag "latest" when neither tag nor digest is given.
  static Reference parseNormalized(std::string_view text,
                                   std::string_view defaultDomain = kDefaultRegistryDomain);
  // Text form of parseNormalized(); an unnamed image's name ("untagged@<digest>") unchanged.
  static std::string normalizeText(std::string_view text,
                                   std::string_view defaultDomain = kDefaultRegistryDomain);

  // In-place normalisation (see parseNormalized).
  void normalize(std::string_view defaultDomain = kDefaultRegistryDomain);

  // Registry domain as written, absent for "alpine" or "library/alpine".
  const std::optional<std::string>& domain() const { return domain_; }
  // Domain to contact: the written domain, "docker.io" and "index.docker.io" mapped to the
  // public registry's API host. Absent when no domain is set.
  std::optional<std::string> resolvedDomain() const;
  // Repository path without the domain ("library/alpine").
  const std::string& path() const { return path_; }
  const std::optional<std::string>& tag() const { return tag_; }
  const std::optional<std::string>& digest() const { return digest_; }

  // domain "/" path, or path alone when there is no domain.
  std::string name() const;
  // Tag or digest to ask a registry for: the digest when set, else the tag, else "latest".
  std::string tagOrDigest() const;
  // Full text form: name [":" tag] ["@" digest].
  std::string toString() const;

  void setTag(std::optional<std::string> tag);        // validated; throws on a bad tag
  void setDigest(std::optional<std::string> digest);  // validated; throws on a bad digest

  bool operator==(const Reference&) const = default;

 private:
  std::optional<std::string> domain_;
  std::string path_;
  std::optional<std::string> tag_;
  std::optional<std::string> digest_;
};

// Prefix of the name the store gives an image that has none: "untagged@" and its digest.
inline constexpr std::string_view kUnnamedPrefix = "untagged@";
// True for "untagged@" followed by a valid digest. Such a name is kept as it stands: it is
// no repository, so it is neither parsed nor normalised.
bool isUnnamedReference(std::string_view text);

// True for a valid tag: [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
bool isValidTag(std::string_view tag);
// True for a valid registry domain: host name, IPv4 or bracketed IPv6, optional ":port".
bool isValidDomain(std::string_view domain);
// True for a valid repository path: lower-case components joined by "/".
bool isValidRepositoryPath(std::string_view path);

}  // namespace hostservice::oci
