/*
 * Builds 500 answers as hand-assembled JSON text: the two entry points only word the message, and
 * one shared helper adds the braces, the status and the content type. Arguments enter the text as
 * given.
 */
#include "Utilities/Server/DockerErrorResponse.hpp"

#include <string>

namespace keelbridge {

namespace {
Http::Response fixedMessage(std::string message) {
  return Http::Response::text(500, "{\"message\": \"" + message + "\"}", "application/json");
}
}  // namespace

Http::Response AppleContainerNotSupported::respond(std::string_view feature) {
  return fixedMessage(std::string(feature) + " is not supported in Apple container");
}

Http::Response NotImplemented::respond(std::string_view pattern, std::string_view method) {
  return fixedMessage("Method " + std::string(method) + " to " + std::string(pattern) +
                      " is not implemented by keelbridge at the moment");
}

}  // namespace keelbridge
