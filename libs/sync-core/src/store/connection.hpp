// The one open SQLite connection behind a Store, how it is closed, and the two ways a store operation reaches it:
// with_connection for a body of automatic-mode statements, with_connection_txn for the one body
// that runs an explicit transaction.
//
// Each call is one blocking task on the runtime's blocking pool. The task owns a reference to the
// connection, so the connection outlives a Store that is dropped while the task is queued or
// running. The mutex is taken only on the blocking thread, never across an await.
#pragma once

#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/thread_annotations.hpp"
#include "darsk/sync/store/store.hpp"
#include "store/sqlite.hpp"

namespace darsk::sync {

struct Connection {
  explicit Connection(sqlite3* handle) : db(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  rt::Mutex mutex;
  bool poisoned GUARDED_BY(mutex) = false;  // never cleared
  sqlite3* const db;  // used only while mutex is held
};

// Shares `connection` so that it closes on the runtime's blocking pool wherever its last reference
// is dropped: closing checkpoints the write-ahead log, file work that must not hold up an
// asynchronous worker. Once the pool has stopped, the close happens where the pending job is
// destroyed.
std::shared_ptr<Connection> share_closing_on_pool(std::unique_ptr<Connection> connection,
                                                  rt::Runtime& runtime);

struct StoreAccess {
  static Store make(std::shared_ptr<Connection> connection, rt::Runtime& runtime) {
    return Store(std::move(connection), runtime);
  }
  static const std::shared_ptr<Connection>& connection(const Store& store) {
    return store.connection_;
  }
  static rt::Runtime& runtime(const Store& store) { return *store.runtime_; }
};

// Runs `body(db)` under the connection mutex on the calling (blocking) thread. A body that throws
// poisons the mutex for good; the exception goes on to the blocking task, which reports it as a
// join failure.
template <class Body>
auto run_locked(Connection& connection, Body& body) -> std::invoke_result_t<Body&, sqlite3*> {
  rt::MutexLock lock(connection.mutex);
  if (connection.poisoned) return std::unexpected(StoreError::poisoned());
  try {
    return body(connection.db);
  } catch (...) {
    connection.poisoned = true;
    throw;
  }
}

// `body` is a callable StoreResult<T>(sqlite3*). Its captures must own everything it uses.
template <class Body>
auto with_connection_on(std::shared_ptr<Connection> connection, rt::Runtime& runtime, Body body)
    -> boost::asio::awaitable<std::invoke_result_t<Body&, sqlite3*>> {
  using Result = std::invoke_result_t<Body&, sqlite3*>;
  auto job = [connection = std::move(connection), body = std::move(body)]() mutable -> Result {
    return run_locked(*connection, body);
  };
  auto joined = co_await rt::spawn_blocking(runtime, std::move(job));
  if (!joined) co_return std::unexpected(StoreError::join(std::move(joined.error().message)));
  co_return std::move(*joined);
}

template <class R>
boost::asio::awaitable<R> ready(R result) {
  co_return result;
}

template <class Body>
auto with_connection(const Store& store, Body body)
    -> boost::asio::awaitable<std::invoke_result_t<Body&, sqlite3*>> {
  using Result = std::invoke_result_t<Body&, sqlite3*>;
  if (!StoreAccess::connection(store)) {
    return ready<Result>(std::unexpected(StoreError::sqlite(0, "store is not open")));
  }
  return with_connection_on(StoreAccess::connection(store), StoreAccess::runtime(store),
                            std::move(body));
}

// Ends the open transaction, if any; its own outcome is of no interest to a caller that is
// already failing.
void rollback_if_open(sqlite3* db);

// Runs `body` between "BEGIN DEFERRED" and "COMMIT". On a failure, or a throw, the transaction is
// rolled back when SQLite has not already ended it, and the first failure is the result.
StoreResult<void> run_in_transaction(sqlite3* db, auto& body) {
  if (auto begun = sqlite::exec(db, "BEGIN DEFERRED"); !begun) return begun;
  StoreResult<void> result;
  try {
    result = body(db);
    if (result) result = sqlite::exec(db, "COMMIT");
  } catch (...) {
    rollback_if_open(db);
    throw;
  }
  if (!result) rollback_if_open(db);
  return result;
}

template <class Body>
auto with_connection_txn(const Store& store, Body body)
    -> boost::asio::awaitable<StoreResult<void>> {
  auto txn_body = [body = std::move(body)](sqlite3* db) mutable {
    return run_in_transaction(db, body);
  };
  return with_connection(store, std::move(txn_body));
}

}  // namespace darsk::sync
