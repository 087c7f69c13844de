#include "store/connection.hpp"

namespace darsk::sync {

// Every statement is finalised before its body ends; should one not be, close_v2 waits for it.
Connection::~Connection() { sqlite3_close_v2(db); }

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite::exec(db, "ROLLBACK");
}

}  // namespace darsk::sync
