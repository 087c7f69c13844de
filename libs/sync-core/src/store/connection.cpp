#include "store/connection.hpp"

#include <boost/asio/dispatch.hpp>

#include "darsk/rt/runtime.hpp"

namespace darsk::sync {

// Every statement is finalised before its body ends; should one not be, close_v2 waits for it.
Connection::~Connection() { sqlite3_close_v2(db); }

namespace {

// Closes the connection when run, or, should the pool drop it unrun, when destroyed.
struct CloseJob {
  std::unique_ptr<Connection> connection;
  void operator()() { connection.reset(); }
};

}  // namespace

std::shared_ptr<Connection> share_closing_on_pool(std::unique_ptr<Connection> connection,
                                                  rt::Runtime& runtime) {
  auto pool = runtime.blocking_pool().get_executor();
  return std::shared_ptr<Connection>(connection.release(), [pool](Connection* last) {
    boost::asio::dispatch(pool, CloseJob{std::unique_ptr<Connection>(last)});
  });
}

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite::exec(db, "ROLLBACK");
}

}  // namespace darsk::sync
