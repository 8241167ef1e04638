#include "OriginalsCopy.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "Platform.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerDay = 86400.0;

bool IsSQLiteFile(const fs::path& APath) {
  static constexpr char kMagic[16] = "SQLite format 3";  // with its terminating NUL
  std::ifstream in(APath, std::ios::binary);
  char head[16] = {};
  return in.read(head, sizeof head) && std::equal(head, head + 16, kMagic);
}

// A non-empty "-wal" beside a database holds rows the main file does not have yet (a program that
// crashed left them): SQLite would bring them back on the next open, so the file differs from its
// original whatever its age says.
bool HasPendingJournal(const fs::path& ATarget) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(ATarget.string() + "-wal"), ec);
  return !ec && size > 0;
}

bool NeedsCopy(const fs::path& ASource, const fs::path& ATarget) {
  std::error_code ec;
  if (!fs::exists(ATarget, ec)) return true;
  const auto source = fs::last_write_time(ASource, ec);
  if (ec) return true;
  const auto target = fs::last_write_time(ATarget, ec);
  if (ec) return true;
  const double seconds = std::chrono::duration<double>(source - target).count();
  if (std::fabs(seconds) / kSecondsPerDay >= RestoreAgeToleranceDays) return true;
  return HasPendingJournal(ATarget) && IsSQLiteFile(ASource);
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
  const int rc = sqlite3_open_v2(PathText(APath).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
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

// Puts one original in place; empty when done, else why not.
std::string CopyOne(const fs::path& ASource, const fs::path& ATarget, bool& AHeldOpen) {
  AHeldOpen = false;
  std::error_code ec;
  fs::create_directories(ATarget.parent_path(), ec);
  if (ec) return "cannot create the folder: " + ec.message();

  // Asked also when the scan of the other processes found nobody: SQLite sees connections that
  // the scan cannot, such as those of processes hidden from this user.
  TSQLiteHandle exclusive;
  const bool targetExists = fs::exists(ATarget, ec);
  if (targetExists && IsSQLiteFile(ATarget)) {
    exclusive = LockDatabaseExclusively(ATarget);
    if (!exclusive) {
      AHeldOpen = true;
      return "the database is in use";
    }
  }

  const fs::path temp = ATarget.parent_path() /
                        std::string(".").append(ATarget.filename().string()).append(".restoring");
  // A temporary file that a broken restore left goes first: MinGW's library takes an existing
  // target for the source itself and refuses to overwrite it.
  fs::remove(temp, ec);
  fs::copy_file(ASource, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    const auto sourceTime = fs::last_write_time(ASource, ec);
    if (!ec) fs::last_write_time(temp, sourceTime, ec);
  }
  if (ec) {
    const std::string reason = "cannot copy: " + ec.message();
    fs::remove(temp, ec);
    return reason;
  }
  // Where an open file cannot be replaced, not even by the one who holds it, the lock goes first;
  // the rename then itself refuses a file that another program has opened meanwhile.
  if (!OpenFilesCanBeReplaced()) exclusive.reset();
  if (IsSQLiteFile(temp)) RemoveJournalCompanions(ATarget);
  fs::rename(temp, ATarget, ec);
  if (ec) {
    const std::string reason = "cannot replace the file: " + ec.message();
    fs::remove(temp, ec);
    return reason;
  }
  return {};
}

}  // namespace

fs::path RestoreDataFolder(const std::string& ADataPath) {
  // Windows takes either slash; a drive's root keeps its own ("D:" alone names another folder).
  const auto delimiter = [](char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
  };
  std::string path = ADataPath;
  while (path.size() > 1 && delimiter(path.back()) && path[path.size() - 2] != ':') path.pop_back();
  return fs::path(path);
}

fs::path RestoreOriginalsFolder(const std::string& ADataPath) {
  return RestoreDataFolder(ADataPath).parent_path() / "original";
}

TRestoreStats CopyOriginals(const fs::path& AOriginals, const fs::path& ADataFolder) {
  TRestoreStats stats;
  // The listing first, so that the other processes are looked at once for every file to replace.
  std::vector<std::pair<fs::path, fs::path>> toCopy;  // source, relative name
  std::error_code ec;
  for (fs::recursive_directory_iterator it(AOriginals, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = fs::relative(it->path(), AOriginals, ec);
    if (ec) continue;
    if (NeedsCopy(it->path(), ADataFolder / relative))
      toCopy.emplace_back(it->path(), relative);
    else
      stats.Unchanged.push_back(relative);
  }

  std::vector<fs::path> targets;
  for (const auto& [source, relative] : toCopy) targets.push_back(ADataFolder / relative);
  const std::vector<TFileUse> uses = FilesOpenElsewhere(targets);
  for (std::size_t i = 0; i < toCopy.size(); ++i) {
    const auto& [source, relative] = toCopy[i];
    if (uses[i] == fuOpenElsewhere) {
      stats.Failed.push_back({relative, true, "the file is open in another program"});
      continue;
    }
    bool heldOpen = false;
    std::string reason = CopyOne(source, targets[i], heldOpen);
    if (reason.empty())
      stats.Copied.push_back(relative);
    else
      stats.Failed.push_back({relative, heldOpen, std::move(reason)});
  }
  return stats;
}

}  // namespace ovix
