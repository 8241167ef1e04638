#pragma once

// Process and file-system helpers. The path delimiter is "/".

#include <string>
#include <string_view>

inline constexpr char PathDelim = '/';

// A fresh random GUID as 32 upper-case hex digits without separators: the first field as 8
// digits, the second and third as 4 each, then the 8 final bytes as 2 each. The 122 random bits
// come from OpenSSL's RAND_bytes because the text serves as a login token; throws
// std::runtime_error in the unlikely case that the generator cannot deliver.
std::string NewGUIDText();

// The folder of the running program (from /proc/self/exe), ending with "/". Falls back to the
// current folder when the link cannot be read.
std::string ProgramFolder();

// Adds a trailing "/" unless there is one. An empty text names the current folder and gives
// "./", never "/" (the root).
std::string IncludeTrailingPathDelimiter(std::string_view APath);
// The folder part of a file name, with its trailing "/" ("" when the name has no folder).
std::string ExtractFilePath(std::string_view AFileName);
// Creates a folder with every missing parent; true when the folder exists afterwards. A relative
// name is resolved against the current folder.
bool ForceDirectories(std::string_view AFolder);
