#include "darsk/sync/daemon/daemon_config.hpp"

namespace darsk::sync {

std::chrono::nanoseconds effective_poll_interval(const DaemonConfig& config) {
  // A zero period would make the timer fire continuously.
  if (config.poll_interval <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(1);
  return config.poll_interval;
}

}  // namespace darsk::sync
