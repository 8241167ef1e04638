#pragma once

// The data manager over a hand-made installation, with a configuration, general log and audit
// folder of its own in the installation's temporary folder, so tests run in parallel and in any
// order. Requests go through ProcessRequest as the API manager sends them.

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
#include "DateTime.h"
#include "GeneralLog.h"
#include "HandmadeInstallation.h"
#include "HttpMessage.h"
#include "TestFiles.h"

namespace ovix {

namespace embryotest {

using handmade::THandMadeInstallation;

using handmade::Fertilization;
using handmade::kSlide;
using handmade::kSlideEmpty;
using handmade::kSlideNoFert;

class TEmbryoTest : public ::testing::Test {
 protected:
  explicit TEmbryoTest(THandMadeInstallation::TOptions options = {})
      : FInstall(std::make_unique<THandMadeInstallation>(options)) {}

  void SetUp() override {
    std::ofstream ini(Folder() / "test.ini");
    ini << "[Log]\nLogFile=" << (Folder() / "logs" / "general.log").string() << "\nLogLevel=4\n";
    ini.close();
    TConfiguration::SetIniFileName((Folder() / "test.ini").string());
  }

  void TearDown() override {
    FManager.reset();
    TOvixDatabase::FreeInstance();
    TGeneralLog::FreeInstance();
    TConfiguration::FreeInstance();
    TConfiguration::SetIniFileName("");
  }

  const std::filesystem::path& Folder() const { return FInstall->Folder(); }
  THandMadeInstallation& Install() { return *FInstall; }

  // Opens the database set and makes the data manager; call after the rows are in. Another
  // data folder (a generated installation) may stand in for the hand-made one.
  void Start(int retryAttempts = 3, int busyTimeout_ms = 1, std::string dataFolder = "") {
    TGeneralLog::Instance();
    if (dataFolder.empty()) dataFolder = Folder().string();
    ASSERT_EQ(TOvixDatabase::Instance()->Initialize(dataFolder, {}, busyTimeout_ms), dbOK);
    FManager = std::make_unique<TDataManager>((Folder() / "audit").string(), retryAttempts);
  }

  THTTPResponseInfo Send(const std::string& path, const TParamList& params = {},
                         const std::string* body = nullptr) {
    THTTPRequestInfo request;
    request.Method = body != nullptr ? "POST" : "GET";
    request.Document = path;
    request.Params = params;
    if (body != nullptr) {
      request.HasBody = true;
      request.Body = *body;
      request.ContentType = "application/json";
    }
    THTTPResponseInfo response;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.SetHeader("Connection", "keep-alive");
    FManager->ProcessRequest(request, response);
    return response;
  }
  THTTPResponseInfo Post(const std::string& path, const std::string& body) {
    return Send(path, {}, &body);
  }

  // Audit lines of every day file.
  std::vector<std::string> AuditLines() {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(Folder() / "audit")) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(Folder() / "audit")) {
      std::istringstream in(ReadFile(entry.path()));
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }

  void AddStandardRows() { handmade::AddStandardRows(Install()); }

  std::unique_ptr<THandMadeInstallation> FInstall;
  std::unique_ptr<TDataManager> FManager;
};

}  // namespace embryotest

}  // namespace ovix
