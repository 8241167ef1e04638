#pragma once

// The data manager as the API manager drives it, in a temp folder of the test's own: the
// configuration and general log pointed into that folder, the audit files in its "audit"
// folder, and every process-wide object freed after the test, so tests run in parallel and in
// any order. Header only: its users link the request frame themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Configuration.h"
#include "DataManager.h"
#include "Database.h"
#include "GeneralLog.h"
#include "HttpMessage.h"
#include "TestCertificate.h"

namespace ovix {

// Lines of a text, CR LF or LF ended.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  int count = 0;
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

class TDataManagerTest : public ::testing::Test {
 protected:
  // logFile: the general log, relative to the test's folder.
  explicit TDataManagerTest(std::filesystem::path logFile = "general.log")
      : FFolder(FDir.Path()), FLogFile(FFolder / logFile) {}

  void SetUp() override {
    std::ofstream ini(FFolder / "test.ini");
    ini << "[Log]\nLogFile=" << FLogFile.string() << "\nLogLevel=4\n";
    ini.close();
    TConfiguration::SetIniFileName((FFolder / "test.ini").string());
  }

  void TearDown() override {
    FManager.reset();
    TOvixDatabase::FreeInstance();
    TGeneralLog::FreeInstance();
    TConfiguration::FreeInstance();
    TConfiguration::SetIniFileName("");
  }

  // Opens the database set on the data folder and makes the data manager; call after the
  // changes to the files.
  void StartDataManager(const std::string& dataFolder, int busyTimeout_ms, int retryAttempts) {
    TGeneralLog::Instance();
    ASSERT_EQ(TOvixDatabase::Instance()->Initialize(dataFolder, {}, busyTimeout_ms), dbOK);
    FManager = std::make_unique<TDataManager>((FFolder / "audit").string(), retryAttempts);
  }

  // The answer as the API manager starts it (JSON in UTF-8) before the data manager fills it.
  // A body made while it is sent is taken whole, as a client that reads it to its end would
  // have it: the bytes in ContentBody, or, when the body fails, the answer the failure stands
  // for (the wire tests show what a client sees of a failure after the first byte).
  THTTPResponseInfo Process(const THTTPRequestInfo& request, bool keepAlive) {
    THTTPResponseInfo response;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    if (keepAlive) response.SetHeader("Connection", "keep-alive");
    FManager->ProcessRequest(request, response);
    if (!response.BodyProducer) return response;
    const TBodyProducer produce = std::move(response.BodyProducer);
    response.BodyProducer = nullptr;
    while (true) {
      THTTPResponseInfo failure = response;
      failure.ContentBody.clear();
      std::string piece;
      const TBodyStep step = produce(piece, failure);
      if (step == TBodyStep::Failed) return failure;
      response.ContentBody += piece;
      if (step == TBodyStep::Done) return response;
    }
  }

  std::vector<std::string> LogLines() const { return Lines(ReadFile(FLogFile)); }
  std::vector<std::string> AuditLines() const {
    std::vector<std::string> all;
    if (!std::filesystem::exists(FFolder / "audit")) return all;
    for (const auto& entry : std::filesystem::directory_iterator(FFolder / "audit"))
      for (auto& line : Lines(ReadFile(entry.path()))) all.push_back(line);
    return all;
  }

 private:
  TTempDir FDir;  // first: removed after everything the test made in it

 protected:
  std::filesystem::path FFolder;
  std::filesystem::path FLogFile;
  std::unique_ptr<TDataManager> FManager;
};

}  // namespace ovix
