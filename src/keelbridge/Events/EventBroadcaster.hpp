#pragma once
// The broadcaster of Docker events; created by configuration with no subscribers.

#include <memory>
#include <mutex>

namespace keelbridge {

class EventBroadcaster {
 public:
  EventBroadcaster() = default;

 private:
  std::mutex lock_;
};

struct EventBroadcasterKey {
  using Value = std::shared_ptr<EventBroadcaster>;
};

}  // namespace keelbridge
