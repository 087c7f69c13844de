/*
 * Builds the error texts for cancelled and panicked tasks, and hands out the task numbers used in
 * them.
 */
#include "darsk/rt/spawn_blocking.hpp"

#include <atomic>

#include <fmt/format.h>

#include "darsk/rt/text.hpp"

namespace darsk::rt {

std::string cancelled_text(std::uint64_t task) { return fmt::format("task {} was cancelled", task); }

std::string panicked_text(std::uint64_t task) { return fmt::format("task {} panicked", task); }

std::string panicked_text(std::uint64_t task, std::string_view message) {
  // debug_quoted escapes quotes and control bytes in the message.
  return fmt::format("task {} panicked with message {}", task, debug_quoted(message));
}

namespace detail {

std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> next = 1;
  // Numbers start at 1. Relaxed order is enough, since only uniqueness counts.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace darsk::rt
