#include "charset.hpp"
namespace darsk::api::detail {
std::optional<std::string> charset_parameter(std::string_view) { return std::nullopt; }
std::string decode_body_text(std::optional<std::string_view>, std::string_view body) { return std::string(body); }
std::optional<std::string> decode_with_label(std::string_view, std::string_view b) { return std::string(b); }
std::string decode_utf8(std::string_view b) { return std::string(b); }
}
