#pragma once

// Folders and files made on the spot for the tests, so that nothing is read from fixed paths and
// every test process has its own.

#include <filesystem>
#include <string>

namespace ovix {

// Writes text to a fresh file in dir and returns its path; throws when it cannot.
std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name,
                                const std::string& text);

// The whole file, "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// A new, empty folder "ovix-<tag>-XXXXXX" under the system's temp folder; the caller removes it.
std::filesystem::path MakeTempFolder(const std::string& tag);

// A unique empty folder under the system's temp folder, removed with everything in it by the
// destructor.
class TTempDir {
 public:
  explicit TTempDir(const std::string& tag = "test");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }  // without a trailing "/"
  // The name of an entry of the folder as text: Path(), "/", name.
  std::string File(const std::string& name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};

}  // namespace ovix
