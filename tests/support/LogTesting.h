#pragma once

// Helpers of the shell tests: a private temporary folder per test and whole-file reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TempFolder.h"

namespace ovix {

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
