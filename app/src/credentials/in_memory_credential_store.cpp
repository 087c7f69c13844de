/*
 * Keeps secrets in memory in a map keyed by (service, user) pairs, with one mutex so each call
 * runs as a whole. store, lookup and clear first return any failure injected through set_failure;
 * put_raw and size ignore it. store and clear wipe the old secret bytes with OPENSSL_cleanse
 * before those bytes are overwritten or erased.
 */
#include <openssl/crypto.h>

#include "darsk/app/credential_store.hpp"

namespace darsk::app {

CredentialResult<void> InMemoryCredentialStore::store(std::string_view service,
                                                      std::string_view user,
                                                      std::string_view secret) {
  rt::MutexLock lock(mutex_);
  // The injected failure is returned before the map is touched, so nothing is written while one is
  // set.
  if (failure_) return std::unexpected(*failure_);
  // operator[] creates an empty slot for a new pair, so the wipe covers zero bytes there; for an
  // existing pair it wipes the previous secret before assign overwrites it.
  auto& slot = secrets_[{std::string(service), std::string(user)}];
  OPENSSL_cleanse(slot.data(), slot.size());
  slot.assign(secret);
  return {};
}

CredentialResult<std::string> InMemoryCredentialStore::lookup(std::string_view service,
                                                              std::string_view user) {
  rt::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = secrets_.find({std::string(service), std::string(user)});
  // A missing pair gives no_entry, which callers can tell apart from an injected failure.
  if (it == secrets_.end()) return std::unexpected(CredentialError::no_entry());
  return it->second;
}

CredentialResult<void> InMemoryCredentialStore::clear(std::string_view service,
                                                      std::string_view user) {
  rt::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = secrets_.find({std::string(service), std::string(user)});
  if (it == secrets_.end()) return std::unexpected(CredentialError::no_entry());
  // Erasing frees the string without clearing its bytes, so they are wiped first.
  OPENSSL_cleanse(it->second.data(), it->second.size());
  secrets_.erase(it);
  return {};
}

void InMemoryCredentialStore::set_failure(std::optional<CredentialError> error) {
  rt::MutexLock lock(mutex_);
  // Passing an empty optional turns injection off; until then store, lookup and clear all fail
  // with this error.
  failure_ = std::move(error);
}

void InMemoryCredentialStore::put_raw(std::string service, std::string user, std::string bytes) {
  rt::MutexLock lock(mutex_);
  // This skips the failure check, so it still writes while a failure is injected.
  secrets_[{std::move(service), std::move(user)}] = std::move(bytes);
}

std::size_t InMemoryCredentialStore::size() const {
  rt::MutexLock lock(mutex_);
  return secrets_.size();
}

}  // namespace darsk::app
