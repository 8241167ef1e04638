#pragma once
// TClientConfiguration: where the demo client finds the API server.
//
// Read once from "OvixDemoClient.ini" in the current folder (section "Server"); a missing file
// or key gives the default. The client never writes the file. Instance() is created on first
// use on the window's thread and lives until the process ends.

#include <filesystem>
#include <string>

namespace ovix {

class TClientConfiguration {
 public:
  static constexpr char FileName[] = "OvixDemoClient.ini";

  static TClientConfiguration* Instance();

  // Reads the given file; used by Instance() and by anyone who wants another file.
  explicit TClientConfiguration(const std::filesystem::path& AIniFile);

  // "https://" + server IP + ":" + port; routes are appended to it directly.
  std::string GetBaseURL() const;

  const std::string& ServerIP() const { return FServerIP; }
  int ServerPort() const { return FServerPort; }
  // Key "CAFile": certificates trusted besides the system's store (e.g. the server's own
  // self-signed one). A relative path counts from the INI file's folder. Empty when not set.
  const std::filesystem::path& CAFile() const { return FCAFile; }

 private:
  std::string FServerIP = "127.0.0.1";
  int FServerPort = 4000;
  std::filesystem::path FCAFile;
};

}  // namespace ovix
