#pragma once

// A fresh folder of its own under the system's temp folder, made the same way on every system
// (mkdtemp is POSIX only): a random name, created only if nothing of that name exists yet.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ovix {

// "<temp>/<prefix>XXXXXX" with six random letters and digits; only its owner may use it (on
// POSIX systems). Throws std::runtime_error when no folder can be made.
inline std::filesystem::path MakeUniqueTempFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
  const fs::path temp = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    std::error_code ec;
    if (fs::create_directory(temp / name, ec)) {
      fs::permissions(temp / name, fs::perms::owner_all, fs::perm_options::replace, ec);
      return temp / name;
    }
    if (ec) break;  // not a name taken by chance: the temp folder itself is the trouble
  }
  throw std::runtime_error("cannot make a folder in " + temp.string());
}

}  // namespace ovix
