// Where the client reads the device token: the account's entry in the credential store. The
// client reads it afresh for every request, so a token stored or deleted takes effect with the
// next request; a failed read ends the request with Authentication "no token available".
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace darsk::api {

// Thread safety: read_token may be called from any thread, by several requests at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The stored token (possibly empty), or none when it cannot be read.
  virtual std::optional<std::string> read_token() const = 0;
};

// A token held in memory, for tests and until the desktop credential store exists.
class InMemoryTokenSource final : public TokenSource {
 public:
  InMemoryTokenSource() = default;
  explicit InMemoryTokenSource(std::optional<std::string> token) : token_(std::move(token)) {}

  std::optional<std::string> read_token() const override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace darsk::api
