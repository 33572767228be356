#pragma once
// POST /auth: checks the user name and password of the body against the registry and has the
// host service store them. Answers 200 {"Status": "Login Succeeded", "IdentityToken": ""};
// 400 for a missing body, malformed JSON or refused credentials, 401 when user name, password
// or server address is missing, 500 when the credentials cannot be stored.

#include <memory>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientRegistryProtocol;

struct AuthRoute {
  static RouteHandler handler(std::shared_ptr<ClientRegistryProtocol> client);
};

}  // namespace keelbridge
