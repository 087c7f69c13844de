/*
 * Builds PKCE material from random bytes. It draws a 32-byte verifier and a 16-byte state through
 * the injected fill function, encodes both as unpadded base64url, and derives the S256 challenge
 * from the verifier text. system_random_fill is the OpenSSL-backed fill, and it turns an OpenSSL
 * error into text.
 */
#include "darsk/app/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "darsk/rt/text.hpp"

namespace darsk::app {

std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // SHA-256 gives 32 bytes, which encode to 43 unpadded base64url characters.
  return base64url_unpadded(std::span(digest.data(), len));
}

std::expected<void, std::string> system_random_fill(std::span<unsigned char> out) {
  // A failed RAND_bytes leaves its reason on OpenSSL's error queue. The first queued code is
  // turned into text, or a generic message is used if the queue is empty.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  unsigned long code = ERR_get_error();
  if (code == 0) return std::unexpected(std::string("RAND_bytes failed"));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::unexpected(std::string(text.data()));
}

api::ApiResult<Pkce> generate_pkce(const RandomFill& fill) {
  std::array<unsigned char, 32> verifier_bytes{};
  std::array<unsigned char, 16> state_bytes{};
  // Any fill failure stops generation before any text is built, so a partly random Pkce is never
  // returned.
  for (std::span<unsigned char> bytes : {std::span<unsigned char>(verifier_bytes),
                                         std::span<unsigned char>(state_bytes)}) {
    if (auto filled = fill(bytes); !filled) {
      return std::unexpected(api::ApiError::terminal("RNG unavailable: " + filled.error()));
    }
  }
  Pkce pkce;
  // 32 bytes give a 43-character verifier, and 16 bytes give a 22-character state.
  pkce.verifier = base64url_unpadded(verifier_bytes);
  pkce.challenge = s256_challenge(pkce.verifier);
  pkce.state = base64url_unpadded(state_bytes);
  // The random bytes are the secret; the verifier text stays with the pending attempt only.
  OPENSSL_cleanse(verifier_bytes.data(), verifier_bytes.size());
  return pkce;
}

}  // namespace darsk::app
