// Conflict-copy names and the date written into them.
#include <chrono>
#include <cstdio>
#include <string>

#include "darsk/sync/engine/pass_steps.hpp"

namespace darsk::sync {

// The middle goes before the last dot, so "a.tar.gz" becomes "a.tar (copie en conflit de L D).gz".
std::string conflict_copy_name(std::string_view name, std::string_view device_label,
                               std::string_view date) {
  std::string middle = " (copie en conflit de ";
  middle += device_label;
  middle += ' ';
  middle += date;
  middle += ')';
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or only a leading one like ".bashrc", gets the middle at its end.
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + middle;
  std::string out(name.substr(0, dot));
  out += middle;
  out += name.substr(dot);
  return out;
}

std::string utc_date_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(now);
  // A time before the epoch is clamped to the epoch's day.
  if (days < sys_days{}) days = sys_days{};
  const year_month_day ymd{days};
  char text[32];
  // The year is zero-padded to four digits, and the month and day to two.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace darsk::sync
