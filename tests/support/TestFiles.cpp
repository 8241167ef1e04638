/*
 * Writes, reads and creates the files and folders the tests work on, in binary mode so that bytes
 * pass unchanged. TTempDir ties a folder from MakeTempFolder to its own lifetime.
 */
#include "TestFiles.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ovix {

namespace fs = std::filesystem;

fs::path WriteFile(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because buffered text may fail only when it is flushed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path MakeTempFolder(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("ovix-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the X's in pattern itself, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temp folder");
  return pattern;
}

TTempDir::TTempDir(const std::string& tag) : FPath(MakeTempFolder(tag)) {}

TTempDir::~TTempDir() {
  // With an error code remove_all reports failure without throwing filesystem errors out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

}  // namespace ovix
