// PKCE for the browser sign-in (RFC 7636, method S256): a code verifier of 32 random bytes, its
// challenge, and a state of 16 further random bytes, each written as unpadded base64url.
//
// Thread-safe; the random source is the system's (OpenSSL's RAND_bytes) unless a test passes its
// own.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "darsk/api/error.hpp"
#include "darsk/rt/text.hpp"

namespace darsk::app {

struct Pkce {
  std::string verifier;   // 43 characters
  std::string challenge;  // 43 characters: S256 of the verifier
  std::string state;      // 22 characters
};

// Fills the buffer with random bytes, or gives the random source's description of its failure.
using RandomFill = std::function<std::expected<void, std::string>(std::span<unsigned char>)>;

// RFC 4648 URL-safe alphabet, no "=" padding.
using rt::base64url_unpadded;

// base64url (unpadded) of SHA-256 of the verifier's bytes.
std::string s256_challenge(std::string_view verifier);

// The system random source.
std::expected<void, std::string> system_random_fill(std::span<unsigned char> out);

// Terminal "RNG unavailable: ..." when the random source fails.
api::ApiResult<Pkce> generate_pkce(const RandomFill& fill = system_random_fill);

}  // namespace darsk::app
