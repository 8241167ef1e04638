#pragma once

// Helpers of the log and configuration tests: a private temporary folder per test. Whole files
// are read with ReadFile (TestFiles.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestFiles.h"

namespace ovix {

class TTempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { FFolder = MakeTempFolder("shell").string() + "/"; }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }

  static void WriteFile(const std::string& AName, const std::string& AText) {
    std::ofstream(AName, std::ios::binary) << AText;
  }

  std::string FFolder;  // ends with "/"
};

}  // namespace ovix
