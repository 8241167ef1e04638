/*
 * Works out folder names as plain text and uses std::filesystem to examine or create what they
 * name. Those calls take an error_code, so a file-system failure comes back as false instead of an
 * exception.
 */
#include "Paths.h"

#include <filesystem>
#include <system_error>

#include "Platform.h"

namespace ovix {

std::string ProgramFolder() {
  const std::filesystem::path exe = ProgramFile();
  if (exe.empty()) return "./";
  return IncludeTrailingPathDelimiter(exe.parent_path().string());
}

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
  if (APath.empty()) return "./";
  std::string out(APath);
  if (out.back() != PathDelim) out += PathDelim;
  return out;
}

std::string ExtractFilePath(std::string_view AFileName) {
  // The slash itself is kept, so "/a/b.txt" gives "/a/" and "/b.txt" gives "/".
  const std::size_t slash = AFileName.rfind(PathDelim);
  return slash == std::string_view::npos ? std::string()
                                         : std::string(AFileName.substr(0, slash + 1));
}

bool ForceDirectories(std::string_view AFolder) {
  if (AFolder.empty()) return true;  // the current folder
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::absolute(std::filesystem::path(AFolder), ec);
  if (ec) return false;
  // Its result is ignored because it is false for a folder that was already there; the check below
  // decides.
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

bool FileExists(const std::string& AFileName) {
  std::error_code ec;
  return std::filesystem::is_regular_file(AFileName, ec);
}

bool PathExists(const std::string& APath) {
  std::error_code ec;
  return std::filesystem::exists(APath, ec);
}

}  // namespace ovix
