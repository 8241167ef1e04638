#include "Configuration.h"

#include "IniFile.h"
#include "Paths.h"
#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace {

// The static is created on the first call, so code running during static initialization cannot
// meet it unconstructed.
std::unique_ptr<TConfiguration>& Slot() {
  static std::unique_ptr<TConfiguration> instance;
  return instance;
}

std::string& IniFileNameSlot() {
  static std::string name;
  return name;
}

// An on/off key: 1/0 or the words true/false, yes/no, on/off in any letter case; anything else
// gives the default.
bool ReadSwitch(const TIniFile& AIni, std::string_view ASection, std::string_view AKey,
                bool ADefault) {
  const std::string value = LowerCase(AIni.ReadString(ASection, AKey, ""));
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  if (value == "0" || value == "false" || value == "no" || value == "off") return false;
  return ADefault;
}

// A value as a report may show it: control characters and bytes that are no UTF-8 as "\xNN",
// so that the line stays one line and readable.
std::string ShownPathValue(std::string_view AValue) {
  std::string shown;
  for (std::size_t i = 0; i < AValue.size();) {
    const std::size_t length = UTF8SequenceLength(AValue.substr(i));
    const auto c = static_cast<unsigned char>(AValue[i]);
    if (length == 0 || c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
      ++i;
    } else {
      shown.append(AValue.substr(i, length));
      i += length;
    }
  }
  return shown;
}

}  // namespace

TConfiguration* TConfiguration::Instance() {
  if (!Slot()) Slot() = std::make_unique<TConfiguration>(IniFileName());
  return Slot().get();
}

// Pointers and references obtained through Instance() dangle after this; a later Instance() call
// reads the file again into a new object.
void TConfiguration::FreeInstance() { Slot().reset(); }

void TConfiguration::SetIniFileName(const std::string& AFileName) { IniFileNameSlot() = AFileName; }

std::string TConfiguration::IniFileName() {
  return IniFileNameSlot().empty() ? DefaultIniFileName() : IniFileNameSlot();
}

std::string TConfiguration::DefaultIniFileName() { return ProgramFolder() + "OvixPublicAPI.ini"; }

TConfiguration::TConfiguration(const std::string& AIniFileName) {
  const TIniFile ini(AIniFileName, &FKnownKeys);
  // The defaults name the system's own places: the program folder, the log folder and the data
  // folder of the platform unit.
  const std::string certFolder = ProgramFolder() + "cert" + PathDelimiter();
  const std::string logFolder = DefaultLogFolder();

  FCertificateFile =
      ini.ReadString("Certificate", "CertificateFile", certFolder + "quellab-ovix-server.crt");
  FKeyFile = ini.ReadString("Certificate", "KeyFile", certFolder + "quellab-ovix-server.key");
  FIntermediateCertificateFile =
      ini.ReadString("Certificate", "IntermediateCertificateFile", certFolder + "DigiCertCA.crt");
  FKeyPassword = ini.ReadString("Certificate", "KeyPassword", "");
  FSelfSignedKeyPassword = ini.ReadString("Certificate", "SelfSignedKeyPassword", "");
  FTLSCiphers = ini.ReadString("Certificate", "TLSCiphers", "AES128-GCM-SHA256");
  FTLS13 = ini.ReadInteger("Certificate", "TLS13", FTLS13);

  FLogFile = ini.ReadString("Log", "LogFile", logFolder + "OvixPublicAPI.log");
  FAuditLogFiles =
      IncludeTrailingPathDelimiter(ini.ReadString("Log", "AuditLogFiles", logFolder + "AuditLogs"));
  FLogLevel = ini.ReadInteger("Log", "LogLevel", FLogLevel);
  FAuditDaysToKeep = ini.ReadInteger("Log", "AuditDaysToKeep", FAuditDaysToKeep);
  FLogRequestValues = ini.ReadInteger("Log", "LogRequestValues", 1) != 0;
  FAuditEventFiles = IncludeTrailingPathDelimiter(
      ini.ReadString("Log", "AuditEventFiles", FAuditLogFiles + "events"));
  FAuditRequired = ReadSwitch(ini, "Log", "AuditRequired", FAuditRequired);
  FAuditKeyFile = ini.ReadString("Log", "AuditKeyFile", "");

  FPath = IncludeTrailingPathDelimiter(ini.ReadString("Database", "Path", DefaultDataFolder()));
  for (const std::string& folder :
       SplitDelimitedText(ini.ReadString("Database", "AltSlidePaths", "")))
    FAltSlidePaths.push_back(IncludeTrailingPathDelimiter(folder));
  FBusyTimeout_ms = ini.ReadInteger("Database", "BusyTimeout_ms", FBusyTimeout_ms);
  FIdleTimeout_min = ini.ReadInteger("Database", "IdleTimeout_min", FIdleTimeout_min);
  FRetryAttempts = ini.ReadInteger("Database", "RetryAttempts", FRetryAttempts);

  FPort = ini.ReadInteger("Connection", "Port", FPort);
  FMaxConnections = ini.ReadInteger("Connection", "MaxConnections", FMaxConnections);
  FTokenExpirationTime_min =
      ini.ReadInteger("Connection", "TokenExpirationTime_min", FTokenExpirationTime_min);
  FRequestsPerSecond = ini.ReadInteger("Connection", "RequestsPerSecond", FRequestsPerSecond);
  FLoginFailuresAllowed =
      ini.ReadInteger("Connection", "LoginFailuresAllowed", FLoginFailuresAllowed);
  FLoginFailureWindow_min =
      ini.ReadInteger("Connection", "LoginFailureWindow_min", FLoginFailureWindow_min);
  FLoginLockout_s = ini.ReadInteger("Connection", "LoginLockout_s", FLoginLockout_s);
  // Five names' worth by default; a huge LoginFailuresAllowed must not wrap it round.
  FAddressLoginFailuresAllowed =
      ini.ReadInteger("Connection", "AddressLoginFailuresAllowed",
                      FLoginFailuresAllowed > (1 << 28) ? (1 << 30) : 5 * FLoginFailuresAllowed);
  FUserLoginFailuresAllowed =
      ini.ReadInteger("Connection", "UserLoginFailuresAllowed", FUserLoginFailuresAllowed);
  FUnauthenticatedRequestsPerSecond = ini.ReadInteger(
      "Connection", "UnauthenticatedRequestsPerSecond", FUnauthenticatedRequestsPerSecond);
  FMetricsPort = ini.ReadInteger("Connection", "MetricsPort", FMetricsPort);
  FMetricsAddress = ini.ReadString("Connection", "MetricsAddress", "127.0.0.1");
  FListenAddress = ini.ReadString("Connection", "ListenAddress", "0.0.0.0");

  FMaxImageDiff = ini.ReadInteger("Settings", "MaxImageDiff", FMaxImageDiff);

  // Such a value would be cut short or refused by a system call far from here, under a message
  // that names neither the key nor the file.
  const auto checkPath = [&](const char* ASection, const char* AKey, const std::string& AValue) {
    std::string why;
    if (!IsUsablePathText(AValue, &why))
      FPathProblems.push_back(std::string("[") + ASection + "] " + AKey + " in " + AIniFileName +
                              " is not a usable path: " + why + " (value '" +
                              ShownPathValue(AValue) + "')");
  };
  checkPath("Certificate", "CertificateFile", FCertificateFile);
  checkPath("Certificate", "KeyFile", FKeyFile);
  checkPath("Certificate", "IntermediateCertificateFile", FIntermediateCertificateFile);
  checkPath("Log", "LogFile", FLogFile);
  checkPath("Log", "AuditLogFiles", FAuditLogFiles);
  checkPath("Log", "AuditEventFiles", FAuditEventFiles);
  checkPath("Database", "Path", FPath);
  for (const std::string& folder : FAltSlidePaths) checkPath("Database", "AltSlidePaths", folder);
}

}  // namespace ovix
