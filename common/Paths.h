#pragma once

// File-system path helpers. The path delimiter is "/".

#include <string>
#include <string_view>

namespace ovix {

inline constexpr char PathDelim = '/';

// The folder of the running program, ending with "/". Falls back to the current folder when the
// system does not tell.
std::string ProgramFolder();

// Adds a trailing "/" unless there is one. An empty text names the current folder and gives
// "./", never "/" (the root).
std::string IncludeTrailingPathDelimiter(std::string_view APath);
// The folder part of a file name, with its trailing "/" ("" when the name has no folder).
std::string ExtractFilePath(std::string_view AFileName);
// Creates a folder with every missing parent; true when the folder exists afterwards. A relative
// name is resolved against the current folder.
bool ForceDirectories(std::string_view AFolder);

// True when a regular file, or a link to one, is at the path; false for a folder, a device or a
// pipe, and when the path cannot be examined.
bool FileExists(const std::string& AFileName);
// True when anything is at the path, a folder included.
bool PathExists(const std::string& APath);

}  // namespace ovix
