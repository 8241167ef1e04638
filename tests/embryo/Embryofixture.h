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
#include "Datamanager.h"
#include "Generallog.h"
#include "Handmadeinstallation.h"
#include "Httpmessage.h"
#include "Ovixdatabase.h"
#include "Ovixdatetime.h"

namespace embryotest {

using handmade::THandMadeInstallation;

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Slides of the hand-made installations (short form: date, slide number, instrument).
inline const std::string kSlideEmpty = "D2021.03.15_S0001_I001";  // registered, no embryos
inline const std::string kSlide = "D2021.03.15_S0002_I001";       // embryos in wells 1 and 3
inline const std::string kSlideNoFert = "D2021.03.17_S0004_I001"; // no fertilization time

// 2021-03-15 10:00 local, the fertilization of kSlide.
inline double Fertilization() { return EncodeDate(2021, 3, 15) + EncodeTime(10, 0, 0, 0); }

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

  // Patient IDX1 with treatment "T1" (kSlideEmpty, then kSlide with embryos 3 and 1), treatment
  // "Empty" (a slide without embryos) and treatment "NoFert" (an embryo whose slide has no
  // fertilization time). Patient IDX2 has no slides.
  void AddStandardRows() {
    auto& in = Install();
    in.AddPatient("IDX1", "ID1", "Anna Berg");
    in.AddPatient("IDX2", "ID2", "Bo");
    in.AddSlide(kSlideEmpty, "IDX1", "T1", Fertilization() - 1);
    in.AddSlide(kSlide, "IDX1", "T1", Fertilization());
    // Out of order, and well 2 has an empty description ID: it holds no embryo.
    in.AddEmbryo(kSlide, 3, "E-3");
    in.AddEmbryo(kSlide, 1, "E-1", "Good");
    in.AddEmbryo(kSlide, 2, "");
    in.AddSlide("D2021.03.16_S0003_I001", "IDX1", "Empty", Fertilization());
    in.AddSlide(kSlideNoFert, "IDX1", "NoFert", NAN);
    in.AddEmbryo(kSlideNoFert, 5, "E-5");
    in.AddFate(kSlide, 1, 1);
    in.AddFate(kSlide, 3, 6);  // the frozen discard reads as "Avoid"
    in.AddEvaluationModel(kSlide, "ModelA", "eva", EncodeDate(2021, 3, 20) + 0.5);
    in.AddEvaluation(kSlide, 1, "A1");
  }

  std::unique_ptr<THandMadeInstallation> FInstall;
  std::unique_ptr<TDataManager> FManager;
};

}  // namespace embryotest
