/*
 * Passes a create request's name, platform and raw body to the create service, along with the
 * shared services found in application storage, and answers 201 with the encoded reply.
 */
#include "Routes/Containers/ContainerCreateRoute.hpp"

#include "DNS/NetworkDNSManager.hpp"

namespace keelbridge {

ContainerCreateContext ContainerCreateRoute::context(const Http::Storage& storage) {
  ContainerCreateContext context;
  context.dnsServer = storage.get<KeelbridgeDNSServerKey>().value_or(nullptr);
  context.broadcaster = storage.get<EventBroadcasterKey>().value_or(nullptr);
  context.volumeSyncMode = storage.get<VolumeSyncModeKey>();
  // Without a manager in storage the callback stays empty; otherwise it holds its own copy of the
  // manager.
  if (auto manager = storage.get<NetworkDNSManagerKey>().value_or(nullptr))
    context.ensureDNSContainer = [manager](std::string network) { return manager->ensureDNSContainer(std::move(network)); };
  return context;
}

std::function<Http::awaitable<Http::Response>(Http::Request&)> ContainerCreateRoute::handler(
    std::shared_ptr<ClientContainerCreateService> service) {
  return [service = std::move(service)](Http::Request& request) -> Http::awaitable<Http::Response> {
    Models::ContainerCreateQuery query;
    query.name = request.query("name");
    query.platform = request.query("platform");
    auto body = co_await request.collectBody();
    // A request that belongs to no application gets a default context, so nothing is read from
    // storage.
    auto context = request.hasApplication() ? ContainerCreateRoute::context(request.application().storage())
                                            : ContainerCreateContext{};
    // Failures leave here as exceptions, so the 201 below is built only from a finished create.
    auto reply = co_await service->create(std::move(query), std::move(body), std::move(context), request.logger());
    co_return Http::Response::jsonText(201, Models::encode(reply));
  };
}

}  // namespace keelbridge
