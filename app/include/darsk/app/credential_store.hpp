// The account's device token in the platform's credential store. One entry per account, named by
// the service "ai.darsk.drive" and the user (the normalised base URL); its secret is the token.
//
// CredentialStore is the platform seam: blocking store, lookup and clear of one secret. The Linux
// implementation talks to the Secret Service (secret_service_store.hpp); InMemoryCredentialStore
// serves tests. CredentialEntry adds what every platform shares: the length limits, checked when
// the entry is opened and again before each operation, the UTF-8 check of a read secret, and the
// asynchronous forms that run the blocking call on the runtime's blocking pool.
//
// The token never appears in an error text, a log line or a debug output; buffers this code
// fills with it are cleared after use.
//
// Thread safety: a CredentialStore and a CredentialEntry may be used from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/token_source.hpp"
#include "darsk/rt/thread_annotations.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::app {

inline constexpr std::string_view kCredentialService = "ai.darsk.drive";
inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxTargetBytes = 32767;
inline constexpr std::size_t kMaxPasswordUtf16Bytes = 2560;

enum class CredentialErrorKind {
  PlatformFailure,   // "Platform secure storage failure: {detail}"
  NoStorageAccess,   // "Couldn't access platform secure storage: {detail}"
  NoEntry,           // "No matching entry found in secure storage"
  BadEncoding,       // "Data is not UTF-8 encoded"
  TooLong,           // "Attribute '{attribute}' is longer than platform limit of {limit} chars"
  Invalid,           // "Attribute {attribute} is invalid: {detail}"
  Ambiguous,         // "Entry is matched by {n} credentials: {matches:?}"
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  std::string detail;                // PlatformFailure, NoStorageAccess, Invalid
  std::string attribute;             // TooLong, Invalid
  std::size_t limit = 0;             // TooLong
  std::vector<std::string> matches;  // Ambiguous: a description of each matching credential

  static CredentialError platform_failure(std::string detail);
  static CredentialError no_storage_access(std::string detail);
  static CredentialError no_entry();
  static CredentialError bad_encoding();
  static CredentialError too_long(std::string attribute, std::size_t limit);
  static CredentialError invalid(std::string attribute, std::string reason);
  static CredentialError ambiguous(std::vector<std::string> matches);

  // The fixed display text with the details in place.
  std::string message() const;
  bool operator==(const CredentialError&) const = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// The platform seam. Each call blocks on the platform and may come from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores `secret` for (service, user), replacing a stored one.
  virtual CredentialResult<void> store(std::string_view service, std::string_view user,
                                       std::string_view secret) = 0;
  // The stored secret's bytes, NoEntry when there is none.
  virtual CredentialResult<std::string> lookup(std::string_view service, std::string_view user) = 0;
  // Removes the stored secret, NoEntry when there was none.
  virtual CredentialResult<void> clear(std::string_view service, std::string_view user) = 0;
};

// Secrets in memory, for tests. A failure can be planted to show how callers report it.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  CredentialResult<void> store(std::string_view service, std::string_view user,
                               std::string_view secret) override;
  CredentialResult<std::string> lookup(std::string_view service, std::string_view user) override;
  CredentialResult<void> clear(std::string_view service, std::string_view user) override;

  // Every following call fails with `error` until it is reset with none.
  void set_failure(std::optional<CredentialError> error);
  // Stores raw bytes (which need not be UTF-8) without any check.
  void put_raw(std::string service, std::string user, std::string bytes);
  std::size_t size() const;

 private:
  mutable rt::Mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_ GUARDED_BY(mutex_);
  std::optional<CredentialError> failure_ GUARDED_BY(mutex_);
};

// One account's credential: the service "ai.darsk.drive" and a user. Holds no token.
class CredentialEntry {
 public:
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  // Blocking forms; each checks the limits first.
  CredentialResult<void> set_token_blocking(std::string_view token) const;
  CredentialResult<std::string> read_token_blocking() const;
  CredentialResult<void> delete_credential_blocking() const;

  // The same on the runtime's blocking pool; a job that does not complete is a PlatformFailure
  // with the runtime's text.
  boost::asio::awaitable<CredentialResult<void>> set_token(rt::Runtime& runtime,
                                                           std::string token) const;
  boost::asio::awaitable<CredentialResult<std::string>> read_token(rt::Runtime& runtime) const;
  boost::asio::awaitable<CredentialResult<void>> delete_credential(rt::Runtime& runtime) const;

 private:
  friend CredentialResult<CredentialEntry> credential_entry(std::shared_ptr<CredentialStore>,
                                                            std::string_view);
  CredentialEntry(std::shared_ptr<CredentialStore> store, std::string user)
      : store_(std::move(store)), service_(kCredentialService), user_(std::move(user)) {}
  CredentialResult<void> check_limits() const;

  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string user_;
};

// Opens the entry of `user` (callers pass the normalised base URL). Fails with TooLong when the
// user exceeds 513 bytes or the target name ("{user}.ai.darsk.drive") 32767 bytes.
CredentialResult<CredentialEntry> credential_entry(std::shared_ptr<CredentialStore> store,
                                                   std::string_view user);

// The service client's token source: reads the entry afresh, blocking, before every request.
// Any failure (no entry included) reads as no token.
class CredentialTokenSource final : public api::TokenSource {
 public:
  explicit CredentialTokenSource(CredentialEntry entry) : entry_(std::move(entry)) {}
  std::optional<std::string> read_token() const override;

 private:
  CredentialEntry entry_;
};

}  // namespace darsk::app
