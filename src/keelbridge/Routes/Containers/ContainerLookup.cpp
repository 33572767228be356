/*
 * Looks a container up by reference while an admission slot is held; the second function builds on
 * the first and turns one kind of client error into an HTTP answer.
 */
#include "Routes/Containers/ContainerLookup.hpp"

#include "Utilities/Bridge/VMLifecycleAdmission.hpp"

namespace keelbridge {

boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> lookUpContainer(ClientContainerProtocol& client,
                                                                                     const std::string& reference) {
  // The lambda holds references, so the client and the reference string must stay alive until the
  // awaited look-up has finished.
  auto find = [&client, &reference]() { return client.getContainerWithoutPreparationWait(reference); };
  co_return co_await VMLifecycleAdmission::preStartInjectionAdmission().withSlot(find);
}

boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> lookUpContainerMappingAmbiguity(
    ClientContainerProtocol& client, const std::string& reference) {
  std::optional<Http::HttpError> ambiguous;
  try {
    co_return co_await lookUpContainer(client, reference);
  } catch (const ClientContainerError& e) {
    if (e.kind() != ClientContainerError::Kind::ambiguousId) throw;
    std::string matches;
    for (const auto& m : e.matches()) matches += (matches.empty() ? "" : ", ") + m;
    ambiguous.emplace(400, "ambiguous container reference " + e.reference() + ": matches " + matches);
  }
  // Reached only in the ambiguous case: the try block either returns or rethrows every other error
  // kind.
  throw *ambiguous;
}

}  // namespace keelbridge
