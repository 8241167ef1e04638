#include "TestProgram.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "TestFiles.h"

namespace ovix {

namespace {
// Steps of 20 ms, a minute at the most: long enough for a loaded machine, short enough that a
// program that hangs fails the test instead of the whole run.
constexpr int kSteps = 3000;
constexpr auto kStep = std::chrono::milliseconds(20);
}  // namespace

int TChildProgram::Wait() {
  for (int i = 0; i < kSteps && FStarted && !Ended(); ++i) std::this_thread::sleep_for(kStep);
  return FExited ? FStatus : -1;
}

unsigned short TChildProgram::WaitForListening() {
  for (int i = 0; i < kSteps && FStarted; ++i) {
    const std::string out = Out();
    const size_t at = out.find(" port ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return static_cast<unsigned short>(std::stoi(out.substr(at + 6)));
    if (Ended()) return 0;
    std::this_thread::sleep_for(kStep);
  }
  return 0;
}

std::string TChildProgram::Out() const { return ProgramText(ReadFile(FOut)); }
std::string TChildProgram::Err() const {
  return FErr.empty() ? std::string() : ProgramText(ReadFile(FErr));
}

std::string TServerIni::Write(const std::filesystem::path& file) const {
  std::ofstream out(file);
  out << "[Certificate]\nCertificateFile=" << CertificateFile << "\nKeyFile=" << KeyFile
      << "\nIntermediateCertificateFile=" << Intermediate;
  out << (Intermediate.empty() ? "\nSelfSignedKeyPassword=" : "\nKeyPassword=") << KeyPass
      << "\n[Log]\nLogFile=" << LogFile << "\nAuditLogFiles=" << AuditLogFiles
      << "\n[Database]\nPath=" << DataFolder << "\n[Connection]\nPort=" << Port << "\n"
      << Extra;
  return file.string();
}

}  // namespace ovix
