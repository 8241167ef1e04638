// A program of another process for the restore tests: opens a database file as the incubator
// software does (a plain connection in the file's own journal mode), reads it once, writes
// "ready" on standard output and then sits idle, holding the file open but no lock, until it is
// killed or a minute has passed.

#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: HoldDatabaseOpen FILE\n";
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::cerr << "cannot read " << argv[1] << "\n";
    sqlite3_close(db);
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(std::chrono::minutes(1));
  sqlite3_close(db);
  return 0;
}
