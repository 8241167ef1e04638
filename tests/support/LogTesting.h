#pragma once

// Helpers of the log and configuration tests: a private temporary folder per test. Whole files
// are read with ReadFile (TestFiles.h).

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform.h"
#include "TestFiles.h"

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

#ifndef _WIN32
// A file size limit for this process: writes past it fail, as on a full disk, while files stay
// writable up to it. Restored when it goes.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t ABytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &FOld);
    Set(ABytes);
  }
  ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FOld); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  void Set(rlim_t ABytes) {
    rlimit limit = FOld;
    limit.rlim_cur = ABytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }

 private:
  rlimit FOld{};
};
#endif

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
