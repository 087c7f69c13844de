// The release feed, read through nlohmann's SAX interface: the DOM parser would keep the last of
// two "version" members without a word, and a feed that says two things is refused instead.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "darsk/app/update_feed.hpp"

namespace darsk::app {
namespace {

// At most nine digits, so 999999999 fits in uint32_t without overflow.
constexpr std::size_t kMaxPartDigits = 9;

// SAX handler that collects the three known string members of the top-level object. Each callback
// returns false to stop the parse, and the first reason is kept in error.
class FeedReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> version, url, signature;
  std::string error;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    // depth_ 0 means the top-level value itself, which must be an object.
    if (depth_ == 0) return fail("the feed is not a JSON object");
    // Only the value of a claimed key at depth 1 is stored; strings deeper down or under unknown
    // keys are ignored.
    if (depth_ == 1 && slot_ != nullptr) {
      *slot_ = std::move(value);
      slot_ = nullptr;
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the feed is not a JSON object");
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Keys inside nested containers are skipped, so {"x":{"version":"3"}} claims no version.
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // Cleared so that the value of an unknown key lands nowhere.
    slot_ = nullptr;
    std::optional<std::string>* target = nullptr;
    if (name == "version") target = &version;
    if (name == "url") target = &url;
    if (name == "signature") target = &signature;
    if (target == nullptr) return true;  // a member this client does not know
    if (target->has_value()) return fail("the feed names \"" + name + "\" twice");
    target->emplace();  // claimed now, so a non-string value is caught below
    slot_ = target;
    slot_name_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = std::string("the feed is not valid JSON: ") + e.what();
    return false;
  }

 private:
  bool scalar() {
    if (depth_ == 0) return fail("the feed is not a JSON object");
    return not_a_string();
  }
  bool open() {
    // An object or array given as the value of a claimed key is refused before the depth changes.
    if (depth_ == 1 && !not_a_string()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool not_a_string() {
    // slot_ is still set only while the claimed key is waiting for its string.
    if (depth_ == 1 && slot_ != nullptr) return fail("\"" + slot_name_ + "\" is not a string");
    return true;
  }
  // Only the first failure is kept, so a later callback cannot overwrite the real reason.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // The number of containers open around the current token.
  int depth_ = 0;
  // The member waiting for its value, or null.
  std::optional<std::string>* slot_ = nullptr;
  std::string slot_name_;
};

bool is_http_address(std::string_view url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts_with_nocase("https://") && !starts_with_nocase("http://")) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  // Missing parts count as zero, so 1.2 equals 1.2.0, and parts compare as numbers, so 1.10 is
  // above 1.9.
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects "", "1..2", ".1" and "1.".
    if (part.empty() || part.size() > kMaxPartDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    version.parts.push_back(value);
    if (dot == std::string_view::npos) return version;
    start = dot + 1;
  }
}

std::expected<Release, std::string> parse_release_feed(std::string_view text) {
  FeedReader reader;
  // Strict parsing also fails on anything after the object.
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) {
    // A failure with no recorded reason still gets a message.
    return std::unexpected(reader.error.empty() ? std::string("the feed is not valid JSON")
                                                : reader.error);
  }
  // Missing members are reported in this order: version, url, signature.
  for (auto [value, name] : {std::pair{&reader.version, "version"}, std::pair{&reader.url, "url"},
                             std::pair{&reader.signature, "signature"}}) {
    if (!value->has_value()) return std::unexpected(std::string("the feed has no \"") + name + "\"");
  }
  Release release{std::move(*reader.version), std::move(*reader.url),
                  std::move(*reader.signature)};
  if (!parse_version(release.version)) {
    return std::unexpected("the feed's version \"" + release.version + "\" is not a version");
  }
  if (!is_http_address(release.url)) {
    return std::unexpected(std::string("the feed's address is not an http(s) address"));
  }
  if (release.signature.empty()) return std::unexpected(std::string("the feed's signature is empty"));
  return release;
}

}  // namespace darsk::app
