#pragma once

// Putting the installation's files back from the folder of saved originals.
//
// An installation may keep copies of its data files in a folder named "original" beside the
// data folder. CopyOriginals brings every file of that tree back into the data folder, keeping
// its path relative to the originals folder (slide files live in year and instrument subfolders
// and must land where the database set looks for them). A file is copied when its target is
// missing, when the two modification times are RestoreAgeTolerance or more apart, in either
// direction, or when the target of a database has a non-empty "-wal" (rows that a crashed
// program left, which SQLite would bring back). The copy keeps the source's modification time, so
// a second restore without changes copies nothing.
//
// A target is never half-written: the copy goes to a temporary file in the target's folder and
// is renamed over the target. A target that another process holds open is skipped: the program
// holding it would go on writing into the replaced file, or fail to. Such a process is found
// among the open files of every process (FilesOpenElsewhere); a database target is also asked
// through SQLite whether another connection uses it, which is all there is to go by where the
// other processes cannot be looked at. A file that cannot be copied is skipped as well; the
// restore goes on with the next one. Before a database file is put in place, its "-wal" and
// "-shm" companions are removed, or SQLite would replay the old journal onto the restored copy.
//
// The caller must have closed its own connections to the data folder's files first.
// Not thread-safe: run one restore at a time (the window runs it on the main thread).

#include <filesystem>
#include <string>
#include <vector>

namespace ovix {

// 0.0001 day, 8.64 seconds.
inline constexpr double RestoreAgeToleranceDays = 0.0001;

// A file that was not put back.
struct TRestoreFailure {
  std::filesystem::path File;  // relative to the originals folder
  bool HeldOpen = false;       // another program has the target open: not even tried
  std::string Reason;          // for the log
};

struct TRestoreStats {
  std::vector<std::filesystem::path> Copied;  // relative to the originals folder
  std::vector<std::filesystem::path> Unchanged;
  std::vector<TRestoreFailure> Failed;  // held open elsewhere, or could not be written
};

// The configured data path without its trailing delimiter.
std::filesystem::path RestoreDataFolder(const std::string& ADataPath);
// The folder "original" in the parent folder of the data folder.
std::filesystem::path RestoreOriginalsFolder(const std::string& ADataPath);

TRestoreStats CopyOriginals(const std::filesystem::path& AOriginals,
                            const std::filesystem::path& ADataFolder);

}  // namespace ovix
