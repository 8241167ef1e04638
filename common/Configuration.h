#pragma once

// The server's settings, read once from one INI file ("OvixPublicAPI.ini" beside the program, or
// the file named by --config) and served read-only for the life of the process. A missing file
// or key is no error: every key has a default. A changed file takes effect at the next start.
//
// Instance() creates the object on first use; its first call must come from the main thread
// before any other thread exists. Afterwards every thread reads without a lock, since nothing
// writes. FreeInstance() destroys it at shutdown.

#include <memory>
#include <string>
#include <vector>

#include "IniFile.h"

namespace ovix {

class TConfiguration {
 public:
  static TConfiguration* Instance();
  static void FreeInstance();

  // Names the INI file that the first Instance() call reads (--config FILE). Calls after the
  // object exists have no effect on it. An empty name restores the default file.
  static void SetIniFileName(const std::string& AFileName);
  // The file Instance() reads (or has read).
  static std::string IniFileName();
  // Program folder + "OvixPublicAPI.ini".
  static std::string DefaultIniFileName();

  // Reads the given file; for tests and tools that need a configuration of their own.
  explicit TConfiguration(const std::string& AIniFileName);
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  // [Certificate]
  const std::string& CertificateFile() const { return FCertificateFile; }
  const std::string& KeyFile() const { return FKeyFile; }
  // Empty: no intermediate certificate; the key is then opened with SelfSignedKeyPassword.
  const std::string& IntermediateCertificateFile() const { return FIntermediateCertificateFile; }
  const std::string& KeyPassword() const { return FKeyPassword; }
  const std::string& SelfSignedKeyPassword() const { return FSelfSignedKeyPassword; }
  // The OpenSSL cipher list offered with TLS 1.2.
  const std::string& TLSCiphers() const { return FTLSCiphers; }
  // Whether TLS 1.3 (with OpenSSL's standard suites) is offered beside TLS 1.2: TLS13 not 0.
  bool TLS13() const { return FTLS13 != 0; }
  // [Log]
  const std::string& LogFile() const { return FLogFile; }
  const std::string& AuditLogFiles() const { return FAuditLogFiles; }  // ends with "/"
  int LogLevel() const { return FLogLevel; }
  // Previous days of audit files and audit event files kept beside today's; negative: none is
  // ever removed.
  int AuditDaysToKeep() const { return FAuditDaysToKeep; }
  // Whether the detail lines of a failed request (error 120) show the parameter and body values
  // as sent (any number but 0 in the file); with 0 they show only names and lengths, which keeps
  // personal data out of the log.
  bool LogRequestValues() const { return FLogRequestValues; }
  // Folder of the daily audit event files; ends with "/". Default: AuditLogFiles + "events/".
  const std::string& AuditEventFiles() const { return FAuditEventFiles; }
  // While the audit cannot be written, every request is answered 503 instead of its data.
  bool AuditRequired() const { return FAuditRequired; }
  // The file of the key that chains the audit events with HMAC-SHA-256; empty: plain SHA-256.
  const std::string& AuditKeyFile() const { return FAuditKeyFile; }
  // [Database]
  const std::string& Path() const { return FPath; }                                 // ends with "/"
  const std::vector<std::string>& AltSlidePaths() const { return FAltSlidePaths; }  // each "/"
  int BusyTimeout_ms() const { return FBusyTimeout_ms; }
  int IdleTimeout_min() const { return FIdleTimeout_min; }
  int RetryAttempts() const { return FRetryAttempts; }
  // [Connection]
  int Port() const { return FPort; }
  int MaxConnections() const { return FMaxConnections; }
  // Negative: tokens never expire.
  int TokenExpirationTime_min() const { return FTokenExpirationTime_min; }
  int RequestsPerSecond() const { return FRequestsPerSecond; }
  // The login throttle: after LoginFailuresAllowed failed logins from one address within
  // LoginFailureWindow_min minutes that address is refused for LoginLockout_s seconds, twice as
  // long after each further failure. LoginFailuresAllowed 0 switches the throttle off.
  int LoginFailuresAllowed() const { return FLoginFailuresAllowed; }
  int LoginFailureWindow_min() const { return FLoginFailureWindow_min; }
  int LoginLockout_s() const { return FLoginLockout_s; }
  // The throttle's wider bounds, with its window and lockout; 0 or less switches each off. Every
  // user name from one address (default five times LoginFailuresAllowed), and one name from every
  // address.
  int AddressLoginFailuresAllowed() const { return FAddressLoginFailuresAllowed; }
  int UserLoginFailuresAllowed() const { return FUserLoginFailuresAllowed; }
  // Requests refused for want of a valid token one address may have answered as usual per second;
  // further ones are answered 429 and not recorded one by one. 0 or less: no limit.
  int UnauthenticatedRequestsPerSecond() const { return FUnauthenticatedRequestsPerSecond; }
  // The plain-HTTP port of GET /metrics; 0 switches the metrics off.
  int MetricsPort() const { return FMetricsPort; }
  const std::string& MetricsAddress() const { return FMetricsAddress; }
  // The local IPv4 address the API listens on; 0.0.0.0 (the default) is every address. The
  // command line's --listen-address wins over it.
  const std::string& ListenAddress() const { return FListenAddress; }
  // [Settings]
  int MaxImageDiff() const { return FMaxImageDiff; }

  bool HasIntermediateCertificate() const { return !FIntermediateCertificateFile.empty(); }
  bool TokenExpirationEnabled() const { return FTokenExpirationTime_min >= 0; }

  // Every section and key that the configuration reads, in the order read, as the program
  // spells them: the names --check compares a file against.
  const std::vector<TIniName>& KnownKeys() const { return FKnownKeys; }
  // One text per path setting whose value no file of this system can have ("[Database] Path in
  // <INI file> is not a usable path: it holds a NUL byte (value ...)"); such a value is kept as
  // read, and a start refuses it.
  const std::vector<std::string>& PathProblems() const { return FPathProblems; }

 private:
  std::vector<TIniName> FKnownKeys;
  std::string FCertificateFile;
  std::string FKeyFile;
  std::string FIntermediateCertificateFile;
  std::string FKeyPassword;
  std::string FSelfSignedKeyPassword;
  std::string FTLSCiphers;
  int FTLS13 = 0;
  std::string FLogFile;
  std::string FAuditLogFiles;
  int FLogLevel = 2;
  int FAuditDaysToKeep = 7;
  bool FLogRequestValues = true;
  std::string FAuditEventFiles;
  bool FAuditRequired = false;
  std::string FAuditKeyFile;
  std::string FPath;
  std::vector<std::string> FAltSlidePaths;
  int FBusyTimeout_ms = 10000;
  int FIdleTimeout_min = 30;
  int FRetryAttempts = 3;
  int FPort = 4000;
  int FMaxConnections = 10;
  int FTokenExpirationTime_min = 60;
  int FRequestsPerSecond = 10;
  int FLoginFailuresAllowed = 10;
  int FLoginFailureWindow_min = 10;
  int FLoginLockout_s = 60;
  int FAddressLoginFailuresAllowed = 50;
  int FUserLoginFailuresAllowed = 50;
  int FUnauthenticatedRequestsPerSecond = 20;
  int FMetricsPort = 0;
  std::string FMetricsAddress;
  std::string FListenAddress;
  int FMaxImageDiff = 30;
  std::vector<std::string> FPathProblems;
};

}  // namespace ovix
