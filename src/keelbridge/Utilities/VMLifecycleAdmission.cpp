/*
 * Sets up two process-wide admission gates on first use, one sized from the number of online
 * processors and the other with a single slot.
 */
#include "Utilities/VMLifecycleAdmission.hpp"

#include <unistd.h>

namespace keelbridge {

VMLifecycleAdmission::VMLifecycleAdmission(std::int64_t limit) : semaphore_(limit < 1 ? 1 : limit) {}

std::int64_t VMLifecycleAdmission::limitForProcessorCount(std::int64_t processors) {
  // Integer division rounds down: 8 to 11 processors give 2, 12 give 3.
  return processors < 8 ? 2 : processors / 4;
}

VMLifecycleAdmission& VMLifecycleAdmission::shared() {
  static VMLifecycleAdmission admission([] {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return limitForProcessorCount(online > 0 ? online : 1);
  }());
  return admission;
}

VMLifecycleAdmission& VMLifecycleAdmission::preStartInjectionAdmission() {
  static VMLifecycleAdmission admission(1);
  return admission;
}

}  // namespace keelbridge
