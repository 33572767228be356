#pragma once
// The bridge services that configuration builds once and hands to the routes.

#include "Clients/ClientArchiveService.hpp"
#include "Clients/ClientBuilderService.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientHealthCheckService.hpp"
#include "Clients/ClientImageService.hpp"
#include "Clients/ClientNetworkService.hpp"
#include "Clients/ClientRegistryService.hpp"
#include "Clients/ClientVolumeService.hpp"
