// The drive endpoints of the fake service: reading each request, calling the in-memory drive and
// writing the answer as the service would.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "drive_model.hpp"

namespace darsk::testing::detail {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

ScriptedAnswer DriveModel::handle(const RecordedRequest&) {
  return {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "no such endpoint"};
}

}  // namespace darsk::testing::detail
