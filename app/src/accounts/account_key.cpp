/*
 * Derives a short account key by hashing the base URL, with its trailing slashes dropped, then
 * "|", then the organization id, with SHA-256. Only the first 8 digest bytes are kept, written as
 * 16 lowercase hex digits.
 */
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string>

#include "darsk/app/accounts.hpp"

namespace darsk::app {

std::string normalize_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string account_key(std::string_view base_url, std::string_view organization_id) {
  std::string input = normalize_base_url(base_url);
  input.push_back('|');
  input.append(organization_id);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 over a short buffer cannot fail short of a broken OpenSSL installation.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(16);
  // Each byte gives two digits, high nibble first: 0xa3 gives "a3".
  for (std::size_t i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0f]);
  }
  return key;
}

}  // namespace darsk::app
