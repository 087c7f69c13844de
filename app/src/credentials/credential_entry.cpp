/*
 * Validates and carries out token reads, writes and deletions against a CredentialStore for one
 * user name under the entry's service. Each blocking operation rechecks the name limits before
 * touching the store, and each has an awaitable form that runs it on the runtime's blocking pool,
 * turning a failed join into a platform failure. The awaitable write cleanses its copy of the
 * token whatever the outcome, and a stored value that is not UTF-8 is cleansed before the error
 * returns.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "darsk/app/credential_store.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/utf8.hpp"

namespace darsk::app {
namespace {

// The token as UTF-16 takes two bytes per code unit; a scalar value past U+FFFF takes two units.
std::size_t utf16_bytes(std::string_view utf8) {
  std::size_t bytes = 0;
  while (!utf8.empty()) {
    // A length of 0 counts as 1 so the loop always moves on. Example: "a", "é" and a four-byte
    // emoji are 1, 2 and 4 bytes of UTF-8 and count 2 + 2 + 4 = 8 UTF-16 bytes.
    std::size_t n = std::max<std::size_t>(rt::utf8_sequence_length(utf8), 1);
    bytes += n == 4 ? 4 : 2;
    utf8.remove_prefix(n);
  }
  return bytes;
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

template <class T>
CredentialResult<T> joined(rt::JoinResult<CredentialResult<T>> result) {
  // A failed join becomes a platform failure carrying the join's message.
  if (!result) return std::unexpected(CredentialError::platform_failure(result.error().message));
  return std::move(*result);
}

}  // namespace

CredentialResult<CredentialEntry> credential_entry(std::shared_ptr<CredentialStore> store,
                                                   std::string_view user) {
  CredentialEntry entry(std::move(store), std::string(user));
  // Limits are checked when the entry is made, so an overlong name fails here before any store
  // call.
  if (auto limits = entry.check_limits(); !limits) return std::unexpected(limits.error());
  return entry;
}

CredentialResult<void> CredentialEntry::check_limits() const {
  if (user_.size() > kMaxUserBytes) return std::unexpected(CredentialError::too_long("user", kMaxUserBytes));
  // The target name is what names the credential on the platforms that have one: user, ".",
  // service. It cannot be empty, since the service is not.
  std::size_t target = user_.size() + 1 + service_.size();
  if (target > kMaxTargetBytes) {
    return std::unexpected(CredentialError::too_long("target", kMaxTargetBytes));
  }
  return {};
}

CredentialResult<void> CredentialEntry::set_token_blocking(std::string_view token) const {
  if (auto limits = check_limits(); !limits) return limits;
  // Validity is checked before the length, since the UTF-16 count walks the text by UTF-8 sequence
  // lengths.
  if (!rt::is_valid_utf8(token)) {
    return std::unexpected(CredentialError::invalid("password", "not valid UTF-8 text"));
  }
  if (utf16_bytes(token) > kMaxPasswordUtf16Bytes) {
    return std::unexpected(
        CredentialError::too_long("password encoded as UTF-16", kMaxPasswordUtf16Bytes));
  }
  return store_->store(service_, user_, token);
}

CredentialResult<std::string> CredentialEntry::read_token_blocking() const {
  if (auto limits = check_limits(); !limits) return std::unexpected(limits.error());
  auto secret = store_->lookup(service_, user_);
  // A lookup failure passes through unchanged; only a stored value that is not UTF-8 is cleansed
  // and turned into BadEncoding.
  if (secret && !rt::is_valid_utf8(*secret)) {
    wipe(*secret);
    return std::unexpected(CredentialError::bad_encoding());
  }
  return secret;
}

CredentialResult<void> CredentialEntry::delete_credential_blocking() const {
  if (auto limits = check_limits(); !limits) return limits;
  return store_->clear(service_, user_);
}

boost::asio::awaitable<CredentialResult<void>> CredentialEntry::set_token(rt::Runtime& runtime,
                                                                          std::string token) const {
  // The task holds its own copy of the entry and owns the token; mutable lets it cleanse that
  // token after the store call, whatever the result.
  auto body = [entry = *this, token = std::move(token)]() mutable {
    auto result = entry.set_token_blocking(token);
    wipe(token);
    return result;
  };
  co_return joined(co_await rt::spawn_blocking(runtime, std::move(body)));
}

boost::asio::awaitable<CredentialResult<std::string>> CredentialEntry::read_token(
    rt::Runtime& runtime) const {
  auto body = [entry = *this] { return entry.read_token_blocking(); };
  co_return joined(co_await rt::spawn_blocking(runtime, std::move(body)));
}

boost::asio::awaitable<CredentialResult<void>> CredentialEntry::delete_credential(
    rt::Runtime& runtime) const {
  auto body = [entry = *this] { return entry.delete_credential_blocking(); };
  co_return joined(co_await rt::spawn_blocking(runtime, std::move(body)));
}

std::optional<std::string> CredentialTokenSource::read_token() const {
  // Runs on the calling thread, not the pool, and any error, no entry included, reads as no token.
  auto token = entry_.read_token_blocking();
  if (!token) return std::nullopt;
  return std::move(*token);
}

}  // namespace darsk::app
