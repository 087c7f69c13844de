// The error of every operation of the service client: six kinds, each with its fixed display
// text. Callers branch on the kind (the engine falls back to the full snapshot on CursorExpired,
// goes offline on Transient, asks for sign-in on Authentication); users see message().
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace darsk::api {

// The order is the kind's number.
enum class ApiErrorKind : std::uint8_t {
  Transient,
  Conflict,
  Authentication,
  Terminal,
  Deleted,
  CursorExpired,
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Terminal;
  std::string detail;  // the kind's message text; always empty for CursorExpired

  static ApiError transient(std::string text) { return {ApiErrorKind::Transient, std::move(text)}; }
  static ApiError conflict(std::string text) { return {ApiErrorKind::Conflict, std::move(text)}; }
  static ApiError authentication(std::string text) {
    return {ApiErrorKind::Authentication, std::move(text)};
  }
  static ApiError terminal(std::string text) { return {ApiErrorKind::Terminal, std::move(text)}; }
  static ApiError deleted(std::string text) { return {ApiErrorKind::Deleted, std::move(text)}; }
  static ApiError cursor_expired() { return {ApiErrorKind::CursorExpired, {}}; }

  // The display text: "transient error: {}", "conflict: {}", "authentication error: {}",
  // "terminal error: {}", "deleted: {}" with the detail in place of "{}", or "cursor expired".
  std::string message() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The message of a failed credential read.
inline constexpr std::string_view kNoTokenText = "no token available";

// How the detail of a Transient error opens when the service answered and then sent the body too
// slowly (ApiClientOptions' floor): that transfer stalled, not the way to the service.
inline constexpr std::string_view kStalledText = "the transfer stalled";

// The fixed tail of every message about a successful reply whose body cannot be read or decoded.
inline constexpr std::string_view kDecodeBodyText = "error decoding response body";

// Maps an unsuccessful reply (status outside 200..299) to its error. `content_type` is the
// reply's Content-Type value when it has one; `body` its whole body, or empty when the body
// could not be read. The body is decoded as text by the charset the header names (UTF-8 by
// default; a byte-order mark overrides), malformed input becoming U+FFFD.
ApiError map_error_response(int status, std::optional<std::string_view> content_type,
                            std::string_view body);

// "409 Conflict", "599 <unknown status code>": the status as the error messages show it.
std::string status_text(int status);

}  // namespace darsk::api
