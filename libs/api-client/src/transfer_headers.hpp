// How content transfer reads the headers of an answer: the visible-text test and the removal of
// an entity tag's quotes.
#pragma once

#include <string>
#include <string_view>

namespace darsk::api::detail {

// True when every byte is a tab or lies in 32..126, so any control character, DEL or non-ASCII
// byte fails it.
bool is_visible_text(std::string_view value);

// The text between the first and last byte when both are a double quote (and the text has at
// least two bytes); otherwise the text unchanged. One pair at most: a weak tag W/"x" stays whole.
std::string strip_etag_quotes(std::string_view text);

}  // namespace darsk::api::detail
