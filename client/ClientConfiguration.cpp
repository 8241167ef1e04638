/*
 * Loads the connection settings into fields in the constructor and builds the base URL from them
 * on request, so later edits to the INI file go unseen.
 */
#include "ClientConfiguration.h"

#include "IniFile.h"
#include "Text.h"

namespace ovix {

TClientConfiguration* TClientConfiguration::Instance() {
  static TClientConfiguration instance{std::filesystem::path(".") / FileName};
  return &instance;
}

TClientConfiguration::TClientConfiguration(const std::filesystem::path& AIniFile) {
  const TIniFile ini(AIniFile.string());
  // The in-class initializers serve as defaults here: without a ServerPort key, FServerPort stays
  // 4000.
  FServerIP = ini.ReadString("Server", "ServerIP", FServerIP);
  FServerPort = ini.ReadInteger("Server", "ServerPort", FServerPort);
  const std::string ca = ini.ReadString("Server", "CAFile", "");
  if (!ca.empty()) {
    FCAFile = ca;
    // For "./OvixDemoClient.ini", CAFile=own.pem becomes "./own.pem".
    if (FCAFile.is_relative()) FCAFile = AIniFile.parent_path() / FCAFile;
  }
}

std::string TClientConfiguration::GetBaseURL() const {
  return "https://" + FServerIP + ":" + IntToStr(FServerPort);
}

}  // namespace ovix
