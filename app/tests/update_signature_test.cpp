#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "darsk/app/update_signature.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "update_signing.hpp"
#include "updater/base64.hpp"

namespace darsk::app {
namespace {

using testing::SignOptions;
using testing::TestKey;
using testing::to_bytes;

const std::vector<std::uint8_t> kPayload = to_bytes("#!/bin/sh\necho new version\n");

std::optional<SignatureErrorKind> outcome(const std::string& signature, const TestKey& key,
                                          std::vector<std::uint8_t> bytes = kPayload) {
  const auto public_key = MinisignPublicKey::parse(key.public_key_line());
  EXPECT_TRUE(public_key);
  auto verified = verify_update(std::move(bytes), signature, *public_key);
  if (verified) return std::nullopt;
  return verified.error().kind;
}

TEST(MinisignVerify, AcceptsLegacyAndPrehashedSignatures) {
  const TestKey key;
  for (bool prehashed : {true, false}) {
    const auto public_key = MinisignPublicKey::parse(key.public_key_line());
    ASSERT_TRUE(public_key);
    auto verified = verify_update(kPayload, key.sign(kPayload, SignOptions{}.prehash(prehashed)),
                                  *public_key);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->bytes(), kPayload);
    EXPECT_EQ(verified->trusted_comment(), "timestamp:1700000000\tfile:velka\tversion:0.25.0");
  }
}

TEST(MinisignVerify, RefusesEveryForgery) {
  const TestKey key;
  const TestKey other;
  const auto wrong_id = other.key_id();
  auto tampered = kPayload;
  tampered.back() ^= 1;

  struct Case {
    std::string name;
    std::string signature;
    std::vector<std::uint8_t> bytes;
    SignatureErrorKind kind;
  };
  std::vector<Case> cases;
  for (bool prehashed : {true, false}) {
    const std::string form = prehashed ? " (pre-hashed)" : " (legacy)";
    cases.push_back({"tampered file" + form, key.sign(kPayload, SignOptions{}.prehash(prehashed)),
                     tampered, SignatureErrorKind::BadSignature});
    cases.push_back({"wrong key id" + form,
                     key.sign(kPayload, SignOptions{}.prehash(prehashed).write_key_id(wrong_id)), kPayload,
                     SignatureErrorKind::KeyIdMismatch});
    cases.push_back({"another key under our key id" + form,
                     other.sign(kPayload, SignOptions{}.prehash(prehashed).write_key_id(key.key_id())),
                     kPayload, SignatureErrorKind::BadSignature});
    cases.push_back({"trusted comment changed" + form,
                     key.sign(kPayload, SignOptions{}.prehash(prehashed).show_comment("timestamp:1800000000")),
                     kPayload, SignatureErrorKind::BadGlobalSignature});
  }
  for (const std::string& algorithm :
       {std::string("EX"), std::string("ed"), std::string("dE"), std::string("\0\0", 2)}) {
    cases.push_back({"algorithm " + algorithm, key.sign(kPayload, SignOptions{}.label(algorithm)),
                     kPayload, SignatureErrorKind::UnknownAlgorithm});
  }
  // A pre-hashed signature relabelled as legacy, and the other way round.
  cases.push_back({"pre-hashed read as legacy", key.sign(kPayload, SignOptions{}.prehash(true).label("Ed")),
                   kPayload, SignatureErrorKind::BadSignature});
  cases.push_back({"legacy read as pre-hashed", key.sign(kPayload, SignOptions{}.prehash(false).label("ED")),
                   kPayload, SignatureErrorKind::BadSignature});

  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.signature, key, c.bytes), c.kind) << c.name;
  }
}

TEST(MinisignVerify, RefusesMalformedSignatureFiles) {
  const TestKey key;
  const std::string good = key.sign(kPayload);
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };
  const std::string kBad[] = {
      "",
      lines[1],
      join({lines[0], lines[1], lines[2]}),
      join({lines[1], lines[2], lines[3]}),
      join({lines[0], lines[1], "comment: " + lines[2].substr(17), lines[3]}),
      join({lines[0], lines[1] + "=", lines[2], lines[3]}),
      join({lines[0], lines[1].substr(4), lines[2], lines[3]}),
      join({lines[0], lines[1], lines[2], lines[3].substr(4)}),
      join({lines[0], lines[1], lines[2], lines[3], "extra"}),
  };
  for (const auto& text : kBad) {
    EXPECT_EQ(outcome(text, key), SignatureErrorKind::BadSignatureFile) << text;
  }
}

TEST(MinisignVerify, TakesTheSignatureAsItsBase64AndWithCrLf) {
  const TestKey key;
  const std::string good = key.sign(kPayload);
  EXPECT_EQ(outcome(detail::base64_encode(to_bytes(good)), key), std::nullopt);
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(outcome(crlf, key), std::nullopt);
}

TEST(MinisignPublicKey, ReadsTheLineTheFileAndTheFilesBase64) {
  const TestKey key;
  for (const std::string& text :
       {key.public_key_line(), key.public_key_file(),
        detail::base64_encode(to_bytes(key.public_key_file()))}) {
    const auto parsed = MinisignPublicKey::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->key_id, key.key_id());
  }
  for (const std::string& bad :
       {std::string(), std::string("RWQ"), key.public_key_line().substr(4),
        std::string("untrusted comment: minisign public key\n"),
        // An "ED" prefix is a signature's, not a key's.
        "RU" + key.public_key_line().substr(2)}) {
    EXPECT_FALSE(MinisignPublicKey::parse(bad)) << bad;
  }
}

TEST(Base64, DecodesStrictly) {
  EXPECT_EQ(detail::base64_decode("aGk="), to_bytes("hi"));
  EXPECT_EQ(detail::base64_decode("aGkh"), to_bytes("hi!"));
  EXPECT_EQ(detail::base64_decode("aA=="), to_bytes("h"));
  for (std::string_view bad : {"", "aGk", "aGk==", "a===", "====", "aG=k", "aGk=aGk=", "aGl=",
                               "aB==", "aG k", "aGk\n"}) {
    EXPECT_FALSE(detail::base64_decode(bad)) << bad;
  }
}

// The real signing tool, so that our reading of its files is not only checked against our own
// writing of them.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MinisignVerify, AcceptsFilesSignedByTheMinisignTool) {
  darsk::testing::TempDir dir;
  const auto d = dir.path();
  {
    std::ofstream(d / "velka", std::ios::binary) << "#!/bin/sh\necho signed by the tool\n";
  }
  auto run = [&](const std::string& args) {
    const std::string command = "cd '" + d.string() + "' && minisign " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(run("-G -p pub -s sec -W"), 0) << "is minisign installed (scripts/install-deps)?";
  ASSERT_EQ(run("-S -s sec -m velka -x velka.minisig -t 'velka 0.25.0'"), 0);
  ASSERT_EQ(run("-S -l -s sec -m velka -x velka.legacy.minisig"), 0);

  const std::string pub_file = read_file(d / "pub");
  const std::string pub_base64 = detail::base64_encode(to_bytes(pub_file));
  EXPECT_EQ(pub_base64.size(), 152u);
  const auto key = MinisignPublicKey::parse(pub_base64);
  ASSERT_TRUE(key);
  const auto bytes = to_bytes(read_file(d / "velka"));

  const std::string prehashed = read_file(d / "velka.minisig");
  const std::string legacy = read_file(d / "velka.legacy.minisig");
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << prehashed;  // base64 of "ED"
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << legacy;         // base64 of "Ed"
  for (const std::string& signature : {prehashed, legacy}) {
    auto verified = verify_update(bytes, signature, *key);
    ASSERT_TRUE(verified) << verified.error().message();
  }
  EXPECT_EQ(verify_update(bytes, prehashed, *key)->trusted_comment(), "velka 0.25.0");

  auto changed = bytes;
  changed[0] = 'X';
  EXPECT_EQ(verify_update(changed, prehashed, *key).error().kind, SignatureErrorKind::BadSignature);
  const TestKey stranger;
  EXPECT_EQ(verify_update(bytes, prehashed, *MinisignPublicKey::parse(stranger.public_key_line()))
                .error()
                .kind,
            SignatureErrorKind::KeyIdMismatch);
}

}  // namespace
}  // namespace darsk::app
