/*
 * Combines a request's health check with the image's, setting by setting.
 */
#include "Models/Healthcheck.hpp"

namespace Models {

namespace {
std::optional<std::int64_t> pick(const std::optional<std::int64_t>& request, const std::optional<std::int64_t>& image) {
  // Any non-zero number wins, negative ones included. A request of 0 with no image value gives an
  // empty result, not 0.
  if (request && *request != 0) return request;
  return image;
}
}  // namespace

std::optional<HealthcheckConfig> HealthcheckConfig::merged(const std::optional<HealthcheckConfig>& request,
                                                           const std::optional<HealthcheckConfig>& image) {
  // With only one side there is nothing to merge, so it is returned untouched, zeros and an empty
  // Test included.
  if (!request) return image;
  if (!image) return request;
  HealthcheckConfig result{};
  result.Test = request->Test && !request->Test->empty() ? request->Test : image->Test;
  result.Interval = pick(request->Interval, image->Interval);
  result.Timeout = pick(request->Timeout, image->Timeout);
  result.Retries = pick(request->Retries, image->Retries);
  result.StartPeriod = pick(request->StartPeriod, image->StartPeriod);
  result.StartInterval = pick(request->StartInterval, image->StartInterval);
  return result;
}

}  // namespace Models
