#include "OriginalsCopy.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>

namespace ovix {

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerDay = 86400.0;

bool NeedsCopy(const fs::path& ASource, const fs::path& ATarget) {
  std::error_code ec;
  if (!fs::exists(ATarget, ec)) return true;
  const auto source = fs::last_write_time(ASource, ec);
  if (ec) return true;
  const auto target = fs::last_write_time(ATarget, ec);
  if (ec) return true;
  const double seconds = std::chrono::duration<double>(source - target).count();
  return std::fabs(seconds) / kSecondsPerDay >= RestoreAgeToleranceDays;
}

bool IsSQLiteFile(const fs::path& APath) {
  static constexpr char kMagic[16] = "SQLite format 3";  // with its terminating NUL
  std::ifstream in(APath, std::ios::binary);
  char head[16] = {};
  return in.read(head, sizeof head) && std::equal(head, head + 16, kMagic);
}

struct TSQLiteCloser {
  void operator()(sqlite3* ADb) const { sqlite3_close_v2(ADb); }
};
using TSQLiteHandle = std::unique_ptr<sqlite3, TSQLiteCloser>;

// Exclusive access to a database file, or nothing when another connection has it open. In WAL
// mode an exclusive transaction does not keep readers out, but leaving WAL mode needs every other
// connection gone, so that is asked first. The target is replaced right after, so changing its
// journal mode costs nothing.
TSQLiteHandle LockDatabaseExclusively(const fs::path& APath) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(APath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  TSQLiteHandle db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), 0);
  bool leftWAL = false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode=DELETE", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    leftWAL = mode && std::string(mode) == "delete";
  }
  sqlite3_finalize(stmt);
  if (!leftWAL) return nullptr;
  if (sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return nullptr;
  return db;
}

void RemoveJournalCompanions(const fs::path& ATarget) {
  std::error_code ec;
  fs::remove(fs::path(ATarget.string() + "-wal"), ec);
  fs::remove(fs::path(ATarget.string() + "-shm"), ec);
}

bool CopyOne(const fs::path& ASource, const fs::path& ATarget) {
  std::error_code ec;
  fs::create_directories(ATarget.parent_path(), ec);
  if (ec) return false;

  TSQLiteHandle exclusive;
  const bool targetExists = fs::exists(ATarget, ec);
  if (targetExists && IsSQLiteFile(ATarget)) {
    exclusive = LockDatabaseExclusively(ATarget);
    if (!exclusive) return false;
  }

  const fs::path temp = ATarget.parent_path() / ("." + ATarget.filename().string() + ".restoring");
  fs::copy_file(ASource, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    const auto sourceTime = fs::last_write_time(ASource, ec);
    if (!ec) fs::last_write_time(temp, sourceTime, ec);
  }
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  if (IsSQLiteFile(temp)) RemoveJournalCompanions(ATarget);
  fs::rename(temp, ATarget, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  return true;
}

}  // namespace

fs::path RestoreDataFolder(const std::string& ADataPath) {
  std::string path = ADataPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path);
}

fs::path RestoreOriginalsFolder(const std::string& ADataPath) {
  return RestoreDataFolder(ADataPath).parent_path() / "original";
}

TRestoreStats CopyOriginals(const fs::path& AOriginals, const fs::path& ADataFolder) {
  TRestoreStats stats;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(AOriginals, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = fs::relative(it->path(), AOriginals, ec);
    if (ec) continue;
    const fs::path target = ADataFolder / relative;
    if (!NeedsCopy(it->path(), target))
      stats.Unchanged.push_back(relative);
    else if (CopyOne(it->path(), target))
      stats.Copied.push_back(relative);
    else
      stats.Failed.push_back(relative);
  }
  return stats;
}

}  // namespace ovix
