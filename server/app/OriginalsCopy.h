#pragma once

// Putting the installation's files back from the folder of saved originals.
//
// An installation may keep copies of its data files in a folder named "original" beside the
// data folder. CopyOriginals brings every file of that tree back into the data folder, keeping
// its path relative to the originals folder (slide files live in year and instrument subfolders
// and must land where the database set looks for them). A file is copied when its target is
// missing or when the two modification times are RestoreAgeTolerance or more apart, in either
// direction; the copy keeps the source's modification time, so a second restore without changes
// copies nothing.
//
// A target is never half-written: the copy goes to a temporary file in the target's folder and
// is renamed over the target. A SQLite target that another program still holds open is skipped,
// as is any file that cannot be copied; the restore goes on with the next one. Before a database
// file is put in place, its "-wal" and "-shm" companions are removed, or SQLite would replay the
// old journal onto the restored copy.
//
// The caller must have closed its own connections to the data folder's files first.
// Not thread-safe: run one restore at a time (the window runs it on the main thread).

#include <filesystem>
#include <string>
#include <vector>

namespace ovix {

// 0.0001 day, 8.64 seconds.
inline constexpr double RestoreAgeToleranceDays = 0.0001;

struct TRestoreStats {
  std::vector<std::filesystem::path> Copied;  // relative to the originals folder
  std::vector<std::filesystem::path> Unchanged;
  std::vector<std::filesystem::path> Failed;  // held open elsewhere, or could not be written
};

// The configured data path without its trailing delimiter.
std::filesystem::path RestoreDataFolder(const std::string& ADataPath);
// The folder "original" in the parent folder of the data folder.
std::filesystem::path RestoreOriginalsFolder(const std::string& ADataPath);

TRestoreStats CopyOriginals(const std::filesystem::path& AOriginals,
                            const std::filesystem::path& ADataFolder);

}  // namespace ovix
