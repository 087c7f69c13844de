// Conflict-copy names and the date written into them.
#include <chrono>
#include <cstdio>
#include <string>

#include "pass/pass_steps.hpp"

namespace darsk::sync {

// The marker goes before the last extension, so with date text D, "notes.txt" from label "pc"
// becomes "notes (copie en conflit de pc D).txt".
std::string conflict_copy_name(std::string_view name, std::string_view device_label,
                               std::string_view date) {
  std::string middle = " (copie en conflit de ";
  middle += device_label;
  middle += ' ';
  middle += date;
  middle += ')';
  const std::size_t dot = name.rfind('.');
  // With no dot, or only a leading one as in ".env", the whole name is the stem and the marker
  // goes at its end.
  if (dot == std::string_view::npos || dot == 0) return fit_name(name, middle);
  return fit_name(name.substr(0, dot), middle + std::string(name.substr(dot)));
}

// Keeps tail whole and trims only stem, so the result fits in 255 bytes; a tail of 255 bytes or
// more is itself cut to 255.
std::string fit_name(std::string_view stem, std::string_view tail) {
  constexpr std::size_t kNameMax = 255;
  auto cut = [](std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
  };
  if (tail.size() >= kNameMax) return std::string(cut(tail, kNameMax));
  std::string out(cut(stem, kNameMax - tail.size()));
  out += tail;
  return out;
}

std::string utc_date_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(now);
  // Times before the epoch are clamped to the epoch day, so the year printed is never negative.
  if (days < sys_days{}) days = sys_days{};
  const year_month_day ymd{days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace darsk::sync
