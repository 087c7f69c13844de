#include "store/connection.hpp"

namespace darsk::sync {

// Every statement is finalised before its body ends, so nothing keeps the connection busy here.
Connection::~Connection() { sqlite3_close(db); }

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite::exec(db, "ROLLBACK");
}

}  // namespace darsk::sync
