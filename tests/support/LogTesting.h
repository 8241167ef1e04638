#pragma once

// Helpers of the shell tests: a private temporary folder per test and whole-file reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform.h"
#include "TempFolder.h"

namespace ovix {

// The delimiter the log writers put after a folder: "/", or "\\" on Windows.
inline std::string Delim() { return std::string(1, PathDelimiter()); }

// What the system says when a file is to be made in a "folder" that is a plain file.
inline std::string NotAFolderReason() {
#ifdef _WIN32
  return "Path not found";
#else
  return "Not a directory";
#endif
}

class TTempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { FFolder = MakeUniqueTempFolder("ovix-shell-").string() + "/"; }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }

  static std::string ReadFile(const std::string& AName) {
    std::ifstream in(AName, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void WriteFile(const std::string& AName, const std::string& AText) {
    std::ofstream(AName, std::ios::binary) << AText;
  }

  std::string FFolder;  // ends with "/"
};

}  // namespace ovix
