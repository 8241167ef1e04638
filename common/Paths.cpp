#include "Paths.h"

#include <filesystem>
#include <system_error>

#include "Platform.h"

namespace ovix {

std::string ProgramFolder() {
  const std::filesystem::path exe = ProgramFile();
  if (exe.empty()) return IncludeTrailingPathDelimiter("");
  return IncludeTrailingPathDelimiter(PathText(exe.parent_path()));
}

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
  std::string out(APath.empty() ? std::string_view(".") : APath);
  if (!IsPathDelimiter(out.back())) out += PathDelimiter();
  return out;
}

std::string ExtractFilePath(std::string_view AFileName) {
  for (std::size_t i = AFileName.size(); i > 0; --i)
    if (IsPathDelimiter(AFileName[i - 1])) return std::string(AFileName.substr(0, i));
  return {};
}

bool ForceDirectories(std::string_view AFolder) {
  if (AFolder.empty()) return true;  // the current folder
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(PathOf(AFolder), ec);
  if (ec) return false;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

// Through PathOf, since the names are UTF-8 and Windows would read a plain string in its ANSI
// code page; a text that is no name at all cannot be examined.
bool FileExists(const std::string& AFileName) {
  std::error_code ec;
  try {
    return std::filesystem::is_regular_file(PathOf(AFileName), ec);
  } catch (const std::exception&) {
    return false;
  }
}

bool PathExists(const std::string& APath) {
  std::error_code ec;
  try {
    return std::filesystem::exists(PathOf(APath), ec);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ovix
