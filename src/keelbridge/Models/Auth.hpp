#pragma once
// Registry login: the request body and the answer.

#include "Models/Codec.hpp"

namespace Models {

// Request only: the server never writes one into an answer, label, file or log.
struct AuthConfig {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;

  bool operator==(const AuthConfig&) const = default;
  static constexpr auto fields = std::tuple{
      optional("username", &AuthConfig::username),
      optional("password", &AuthConfig::password),
      optional("email", &AuthConfig::email),
      optional("serveraddress", &AuthConfig::serveraddress),
  };
};

struct AuthResponse {
  std::string Status;
  std::optional<std::string> IdentityToken;

  bool operator==(const AuthResponse&) const = default;
  static constexpr auto fields = std::tuple{
      required("Status", &AuthResponse::Status),
      optional("IdentityToken", &AuthResponse::IdentityToken),
  };
};

}  // namespace Models
