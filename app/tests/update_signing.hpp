// Test-only minisign signing: an Ed25519 key made at run time with OpenSSL, and the public key
// and signature files built from it, with knobs to produce the faulty forms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "updater/base64.hpp"

namespace darsk::app::testing {

inline std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

struct SignOptions {
  bool prehashed = true;
  std::string algorithm;  // empty: "ED" or "Ed" as `prehashed` says
  // Vouches for 0.25.0, the release most tests offer.
  std::string trusted_comment = "timestamp:1700000000\tfile:velka\tversion:0.25.0";
  std::string trusted_comment_shown;  // empty: the signed one; else written in its place
  const std::array<std::uint8_t, 8>* key_id = nullptr;  // another key id to write

  SignOptions& prehash(bool on) { prehashed = on; return *this; }
  SignOptions& label(std::string name) { algorithm = std::move(name); return *this; }
  SignOptions& version(std::string_view v) {
    trusted_comment = "timestamp:1700000000\tfile:velka\tversion:" + std::string(v);
    return *this;
  }
  SignOptions& comment(std::string text) { trusted_comment = std::move(text); return *this; }
  SignOptions& show_comment(std::string text) { trusted_comment_shown = std::move(text); return *this; }
  SignOptions& write_key_id(const std::array<std::uint8_t, 8>& id) { key_id = &id; return *this; }
};

class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    std::size_t size = public_key_.size();
    EVP_PKEY_get_raw_public_key(key, public_key_.data(), &size);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
  }

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The key line of a minisign public key file.
  std::string public_key_line() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_key_.begin(), public_key_.end());
    return detail::base64_encode(raw);
  }
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + public_key_line() + "\n";
  }

  std::string sign(std::span<const std::uint8_t> data, const SignOptions& options = {}) const {
    std::vector<std::uint8_t> message(data.begin(), data.end());
    if (options.prehashed) {
      std::vector<std::uint8_t> digest(64);
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
      message = digest;
    }
    const auto signature = raw_sign(message);
    std::string algorithm = options.algorithm.empty() ? (options.prehashed ? "ED" : "Ed")
                                                      : options.algorithm;
    std::vector<std::uint8_t> line(algorithm.begin(), algorithm.end());
    const auto& id = options.key_id != nullptr ? *options.key_id : key_id_;
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), signature.begin(), signature.end());

    std::vector<std::uint8_t> global_message = signature;
    global_message.insert(global_message.end(), options.trusted_comment.begin(),
                          options.trusted_comment.end());
    const auto global = raw_sign(global_message);
    const std::string& shown = options.trusted_comment_shown.empty()
                                   ? options.trusted_comment
                                   : options.trusted_comment_shown;
    return "untrusted comment: signature from a test key\n" + detail::base64_encode(line) +
           "\ntrusted comment: " + shown + "\n" + detail::base64_encode(global) + "\n";
  }

 private:
  std::vector<std::uint8_t> raw_sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, signature.data(), &size, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace darsk::app::testing
