/*
 * Parses minisign public keys and signature files, then verifies an update against them with
 * Ed25519 through OpenSSL. Either input may be given as the file's text or as its base64.
 * file_text turns both forms into text that starts with the untrusted comment, and split_lines
 * cuts that text into lines. verify_update checks the signature line's algorithm tag and key id.
 * It then verifies the bytes, or their BLAKE2b-512 digest for the prehashed tag, and then the
 * global signature over the signature plus the trusted comment. Only after all of these checks
 * does it wrap the bytes in a VerifiedUpdate.
 */
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <openssl/evp.h>

#include "darsk/app/update_signature.hpp"
#include "updater/base64.hpp"

namespace darsk::app {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = 64;
// Decoded layouts: a key is a 2-byte tag, an 8-byte key id and a 32-byte Ed25519 key, 42 bytes in
// all. A signature line is the tag, the key id and a 64-byte signature, 74 bytes in all.
constexpr std::size_t kPublicKeySize = 2 + kKeyIdSize + 32;
constexpr std::size_t kSignatureLineSize = 2 + kKeyIdSize + kSignatureSize;

std::unexpected<SignatureError> error(SignatureErrorKind kind) {
  return std::unexpected(SignatureError{kind});
}

// Strips only ASCII space, tab, CR and LF from both ends.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The lines of a minisign file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Removes the CR of a "\r\n" line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline is kept. Text that ends in "\n" adds no empty last line,
    // because the loop stops once the text is empty.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file's text given either as itself (it starts with its untrusted comment) or as its base64.
std::optional<std::string> file_text(std::string_view text) {
  text = trim(text);
  // Plain text is recognised by its prefix alone. Otherwise the whole trimmed input must decode as
  // base64 to text that carries the same prefix.
  if (text.starts_with(kUntrustedPrefix)) return std::string(text);
  auto decoded = detail::base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string inner(decoded->begin(), decoded->end());
  if (!inner.starts_with(kUntrustedPrefix)) return std::nullopt;
  return inner;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Any failure to build the OpenSSL key or context counts as a failed verification. Ed25519 takes
// the whole message in a single EVP_DigestVerify call, with no digest named at init.
bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  // Sized for the largest digest OpenSSL can produce, then shrunk to the size EVP_Digest reports.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  digest.resize(size);
  return digest;
}

}  // namespace

std::string SignatureError::message() const {
  switch (kind) {
    case SignatureErrorKind::BadPublicKey: return "the update public key is not a minisign key";
    case SignatureErrorKind::BadSignatureFile: return "the update signature is not a minisign signature";
    case SignatureErrorKind::UnknownAlgorithm: return "the update signature uses an unknown algorithm";
    case SignatureErrorKind::KeyIdMismatch: return "the update was signed with another key";
    case SignatureErrorKind::BadSignature: return "the update does not match its signature";
    case SignatureErrorKind::BadGlobalSignature:
      return "the update signature's trusted comment does not match its global signature";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "the update signature did not verify";
}

std::expected<MinisignPublicKey, SignatureError> MinisignPublicKey::parse(std::string_view text) {
  // The trimmed input is first taken as a bare base64 key line. If it reads as a whole key file,
  // in either form, that file's second line is used instead.
  std::string key_line(trim(text));
  if (auto file = file_text(text)) {
    const auto lines = split_lines(*file);
    if (lines.size() < 2) return error(SignatureErrorKind::BadPublicKey);
    key_line = std::string(trim(lines[1]));
  }
  const auto bytes = detail::base64_decode(key_line);
  if (!bytes || bytes->size() != kPublicKeySize) return error(SignatureErrorKind::BadPublicKey);
  // Keys accept only the tag "Ed", while signatures below also accept "ED".
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return error(SignatureErrorKind::BadPublicKey);
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

std::expected<VerifiedUpdate, SignatureError> verify_update(std::vector<std::uint8_t> bytes,
                                                            std::string_view signature_text,
                                                            const MinisignPublicKey& key) {
  const auto text = file_text(signature_text);
  if (!text) return error(SignatureErrorKind::BadSignatureFile);
  auto lines = split_lines(*text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The four lines must be: untrusted comment, signature line, trusted comment, global signature.
  if (lines.size() != 4 || !lines[2].starts_with(kTrustedPrefix)) {
    return error(SignatureErrorKind::BadSignatureFile);
  }
  const auto signature_line = detail::base64_decode(lines[1]);
  const auto global = detail::base64_decode(lines[3]);
  if (!signature_line || signature_line->size() != kSignatureLineSize || !global ||
      global->size() != kSignatureSize) {
    return error(SignatureErrorKind::BadSignatureFile);
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(signature_line->data()), 2);
  // "ED" means the signature covers the BLAKE2b-512 digest of the bytes; "Ed" means it covers the
  // bytes themselves.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return error(SignatureErrorKind::UnknownAlgorithm);
  // A key id mismatch is reported on its own, before any signature math is done.
  if (std::memcmp(signature_line->data() + 2, key.key_id.data(), kKeyIdSize) != 0) {
    return error(SignatureErrorKind::KeyIdMismatch);
  }
  const std::span<const std::uint8_t> signature(signature_line->data() + 2 + kKeyIdSize,
                                                kSignatureSize);

  // Declared at function scope so that message can keep pointing into it after the if block.
  std::optional<std::vector<std::uint8_t>> digest;
  std::span<const std::uint8_t> message(bytes);
  if (prehashed) {
    digest = blake2b512(bytes);
    if (!digest) return error(SignatureErrorKind::BadSignature);
    message = *digest;
  }
  if (!ed25519_verify(key, signature, message)) return error(SignatureErrorKind::BadSignature);

  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. This binds the comment, and the version it names, to this signature.
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (!ed25519_verify(key, *global, global_message)) {
    return error(SignatureErrorKind::BadGlobalSignature);
  }
  // The bytes are moved into the result only after both signatures have verified.
  return VerifiedUpdate(std::move(bytes), std::string(trusted));
}

}  // namespace darsk::app
