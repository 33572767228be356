#pragma once
// POST /containers/create: turns a Docker create body into a container of the host service and
// answers 201 {"Id", "Warnings"}, the warnings naming each limit the host cannot apply. 400 for a
// body or setting the server refuses, 404 "No such image: <image>" for an image that is not
// stored (nothing is pulled), 409 when the name is taken, 500 when the host service fails.

#include <functional>
#include <memory>

#include "Clients/ClientContainerCreateService.hpp"
#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge {

struct ContainerCreateRoute {
  // What application storage holds for create requests (DNS server, forwarders, events, sync mode).
  static ContainerCreateContext context(const Http::Storage& storage);

  static std::function<Http::awaitable<Http::Response>(Http::Request&)> handler(
      std::shared_ptr<ClientContainerCreateService> service);
};

}  // namespace keelbridge
