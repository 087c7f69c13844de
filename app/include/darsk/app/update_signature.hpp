// minisign signatures checked with OpenSSL's Ed25519.
//
// Public key: base64 of "Ed" (2 bytes), the key id (8) and the Ed25519 key (32), given as that
// line alone, as a key file (an "untrusted comment: " line, then that line), or as the base64 of
// a key file's text.
// Signature file: an "untrusted comment: " line; the base64 of the algorithm (2 bytes: "Ed",
// signature over the bytes themselves, or "ED", signature over their BLAKE2b-512 digest), the
// key id (8) and the signature (64); a "trusted comment: " line; the base64 of the global
// signature (64) over the signature bytes followed by the trusted comment's text. The file's
// text may also be given as its base64.
//
// The only way to obtain a `VerifiedUpdate` is `verify_update`, and installing takes one: bytes
// whose signature did not verify cannot reach the installer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace darsk::app {

enum class SignatureErrorKind {
  BadPublicKey,        // the key text does not decode to a minisign Ed25519 public key
  BadSignatureFile,    // the signature text is not a minisign signature file
  UnknownAlgorithm,    // neither "Ed" nor "ED"
  KeyIdMismatch,       // signed by another key
  BadSignature,        // the bytes do not match the signature
  BadGlobalSignature,  // the trusted comment does not match the global signature
};

struct SignatureError {
  SignatureErrorKind kind;
  std::string message() const;
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  static std::expected<MinisignPublicKey, SignatureError> parse(std::string_view text);
};

// Bytes whose minisign signature verified, with the signature's trusted comment.
class VerifiedUpdate {
 public:
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::string& trusted_comment() const { return trusted_comment_; }

 private:
  VerifiedUpdate(std::vector<std::uint8_t> bytes, std::string trusted_comment)
      : bytes_(std::move(bytes)), trusted_comment_(std::move(trusted_comment)) {}
  friend std::expected<VerifiedUpdate, SignatureError> verify_update(
      std::vector<std::uint8_t> bytes, std::string_view signature_text,
      const MinisignPublicKey& key);

  std::vector<std::uint8_t> bytes_;
  std::string trusted_comment_;
};

// Checks the algorithm, the key id, the signature over `bytes` and the global signature over
// the trusted comment, in that order.
std::expected<VerifiedUpdate, SignatureError> verify_update(std::vector<std::uint8_t> bytes,
                                                            std::string_view signature_text,
                                                            const MinisignPublicKey& key);

}  // namespace darsk::app
