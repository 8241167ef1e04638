#include "SelfCheck.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "AuditEvents.h"
#include "Configuration.h"
#include "Database.h"
#include "HttpsServer.h"
#include "IniFile.h"
#include "Paths.h"
#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

// Shown for every pass phrase that is set, whatever its length, so the report tells nothing
// about it.
constexpr const char* kMaskedSecret = "********";
// Compared with whole days, so the limit is inclusive: 30 days and 5 hours left counts as 30 and
// warns, 31 days does not.
constexpr int kExpiryWarningDays = 30;

class TChecker {
 public:
  explicit TChecker(TCheckReport& AReport) : FReport(AReport) {}

  void OK(const std::string& ASubject, const std::string& AText) { Add(csOK, ASubject, AText); }
  void Warn(const std::string& ASubject, const std::string& AText) {
    Add(csWarning, ASubject, AText);
  }
  void Fail(const std::string& ASubject, const std::string& AText) { Add(csFail, ASubject, AText); }

  // Set where the system told nothing about the access of others (OthersAccess, Platform.h).
  bool ModesUnchecked = false;

 private:
  // Lines are appended and never sorted or merged, so the printed report follows the order in
  // which the checks ran.
  void Add(TCheckState AState, const std::string& ASubject, const std::string& AText) {
    FReport.Lines.push_back({AState, ASubject, AText});
  }
  // Not owned: the report has to outlive the checker, which is why CheckSetup declares it first.
  TCheckReport& FReport;
};

bool IsFolder(const std::string& AName) {
  std::error_code ec;
  return fs::is_directory(PathOf(AName), ec);
}

std::string ModeText(unsigned AMode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", AMode);
  return text;
}

std::string OthersMayText(const TOthersAccess& AAccess) {
  return AAccess.Read && AAccess.Write ? "readable and writable"
         : AAccess.Read                ? "readable"
                                       : "writable";
}

// A file that holds a secret, or what opens one: the server's user and its group are the only
// ones that need it (the service's INI is the group's to read), so the world bits are what is
// warned about. A start does not depend on them, hence no failure.
void CheckPrivateFile(TChecker& ACheck, const std::string& ASubject, const std::string& AWhat,
                      const std::string& AFile, const std::string& AHolds) {
  const TOthersAccess access = OthersAccess(PathOf(AFile));
  if (!access.Checked) {
    ACheck.ModesUnchecked = ACheck.ModesUnchecked || FileExists(AFile);
    return;
  }
  const std::string named = AWhat.empty() ? AFile : AWhat + " " + AFile;
  if (access.Read || access.Write)
    ACheck.Warn(ASubject, named + " is " + OthersMayText(access) + " by others (mode " +
                              ModeText(access.Mode) + "): it holds " + AHolds +
                              " and needs no access beyond the server's user and group " +
                              "(chmod o-rwx)");
  else
    ACheck.OK(ASubject, named + " is closed to others (mode " + ModeText(access.Mode) + ")");
}

// A folder of the log or the audit trail that anyone may write lets anyone remove, replace or
// forge what the server records there; an existing one only, a folder still to be made is the
// server's own.
void CheckFolderNotOpen(TChecker& ACheck, const std::string& ASubject, const std::string& AWhat,
                        const fs::path& AFolder) {
  const TOthersAccess access = OthersAccess(AFolder);
  if (!access.Checked) {
    std::error_code ec;
    ACheck.ModesUnchecked = ACheck.ModesUnchecked || fs::is_directory(AFolder, ec);
    return;
  }
  if (access.Write)
    ACheck.Fail(ASubject, AWhat + " " + PathText(AFolder) + " is writable by others (mode " +
                              ModeText(access.Mode) +
                              "): anyone may remove, replace or add its files (chmod o-w)");
}

// ---------------------------------------------------------------------------------------------
// Settings

void ReportText(TChecker& ACheck, const TIniFile& AIni, const char* ASection, const char* AKey,
                const std::string& AValue) {
  // Takes the value in force from the caller and asks the INI only where it came from. Text is not
  // judged here, so this line is OK whatever the value.
  ACheck.OK("setting", std::string("[") + ASection + "] " + AKey + " = " + AValue +
                           (AIni.ValueExists(ASection, AKey) ? " (from the file)" : " (default)"));
}

// AInUse tells whether this is the pass phrase the server would choose. Both phrases are reported,
// so an operator sees when one was entered under the name that is not used.
void ReportSecret(TChecker& ACheck, const TIniFile& AIni, const char* ASection, const char* AKey,
                  const std::string& AValue, bool AInUse) {
  // An empty phrase is told apart from a set one, because a forgotten entry is a common reason for
  // a key that does not open.
  const std::string shown = AValue.empty() ? "(empty)" : kMaskedSecret;
  ACheck.OK("setting", std::string("[") + ASection + "] " + AKey + " = " + shown +
                           (AIni.ValueExists(ASection, AKey) ? " (from the file)" : " (default)") +
                           (AInUse ? ", opens the key" : ", not used"));
}

// An integer key: a written value that is no integer silently falls back to the default at
// start, which is worth a warning because the operator meant something else.
void ReportInteger(TChecker& ACheck, const TIniFile& AIni, const char* ASection, const char* AKey,
                   int AValue) {
  const std::string name = std::string("[") + ASection + "] " + AKey + " = ";
  // An absent key cannot be malformed, so it is reported as a default without parsing anything.
  if (!AIni.ValueExists(ASection, AKey)) {
    ACheck.OK("setting", name + std::to_string(AValue) + " (default)");
    return;
  }
  const std::string written = AIni.ReadString(ASection, AKey, "");
  // Only the success of the parse counts; the number shown is AValue, the one the server will use.
  // With "Port = 80a" in the file the line shows the default port and quotes '80a'.
  int parsed = 0;
  if (TIniFile::TryParseInteger(written, parsed)) {
    ACheck.OK("setting", name + std::to_string(AValue) + " (from the file)");
  } else {
    ACheck.Warn("setting", name + std::to_string(AValue) + " (default: the file's value '" +
                               written + "' is no integer)");
  }
}

// Levenshtein distance without regard to ASCII letter case, as the INI matches names.
std::size_t EditDistance(std::string_view A, std::string_view B) {
  // One row of the usual table is enough: after round i, row[j] is the distance between the first
  // i characters of A and the first j of B. The start row is the cost of building B from nothing,
  // so an empty A returns B.size().
  std::vector<std::size_t> row(B.size() + 1);
  for (std::size_t j = 0; j <= B.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= A.size(); ++i) {
    // Keeps the value the previous round had at j - 1, which the loop overwrites before it is
    // needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= B.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(A[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(B[j - 1]));
      // The cheapest of three edits: drop a character of A, insert one of B, or replace one, which
      // is free when both are the same letter. "Prt" against "Port" gives 1, a single insertion.
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      // Must be saved before row[j] is replaced, since the next column needs the old value as its
      // diagonal.
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[B.size()];
}

// A section or key the server does not read is ignored without a word at start, so a typo
// silently leaves the default in force: each is named with the known name nearest to it.
void CheckNames(TChecker& ACheck, const TIniFile& AIni, const TConfiguration& AConfig) {
  // KnownKeys names a section once per key; this list keeps each section once, so the search below
  // compares every name a single time.
  std::vector<std::string> sections;
  for (const TIniName& known : AConfig.KnownKeys())
    if (std::none_of(sections.begin(), sections.end(),
                     [&](const std::string& s) { return SameText(s, known.Section); }))
      sections.push_back(known.Section);
  // Dereferences the result of min_element, so the list must not be empty; the known keys
  // therefore need at least one entry. On equal distances the name that comes first wins.
  const auto nearest = [](const std::vector<std::string>& ANames, const std::string& AName) {
    return *std::min_element(ANames.begin(), ANames.end(), [&](const auto& x, const auto& y) {
      return EditDistance(AName, x) < EditDistance(AName, y);
    });
  };
  const auto knownSection = [&](const std::string& ASection) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const std::string& s) { return SameText(s, ASection); });
  };

  for (const std::string& section : AIni.Sections())
    if (!knownSection(section))
      ACheck.Warn("setting", "[" + section +
                                 "] is no section of the server, its keys are ignored " +
                                 "(nearest known section: [" + nearest(sections, section) + "])");
  for (const TIniName& key : AIni.Keys()) {
    // The section itself has already been reported as unknown. Naming each of its keys as well
    // would only bury that one cause.
    if (!knownSection(key.Section)) continue;
    const auto& known = AConfig.KnownKeys();
    const auto same = [&](const TIniName& n) {
      return SameText(n.Section, key.Section) && SameText(n.Key, key.Key);
    };
    if (std::any_of(known.begin(), known.end(), same)) continue;
    // Distances are doubled and 1 is added for a foreign section, so the section decides ties but
    // never outweighs an edit. One edit away in the same section scores 2, one edit away elsewhere
    // 3, two edits away in the same section 4.
    const TIniName* best = nullptr;
    std::size_t bestDistance = 0;
    for (const TIniName& name : known) {
      // On a tie the key of the same section wins.
      const std::size_t distance =
          EditDistance(key.Key, name.Key) * 2 + (SameText(name.Section, key.Section) ? 0 : 1);
      if (best == nullptr || distance < bestDistance) {
        best = &name;
        bestDistance = distance;
      }
    }
    const std::string here = "[" + key.Section + "] " + key.Key;
    // An equal name here means the key exists, but in another section. Such a match scores 1,
    // below the 2 or more of any different name, so it is found whenever there is one. A key Port
    // written under [Log] is then reported as misplaced and not as misspelt.
    if (SameText(best->Key, key.Key))
      ACheck.Warn("setting",
                  here + " is read in section [" + best->Section + "] only, so it is ignored here");
    else
      ACheck.Warn(
          "setting",
          here + " is no key of the server and is ignored (nearest known " + "key: " +
              (SameText(best->Section, key.Section) ? best->Key
                                                    : "[" + best->Section + "] " + best->Key) +
              ")");
  }
}

void CheckSettings(TChecker& ACheck, const TIniFile& AIni, const TConfiguration& AConfig) {
  const bool intermediate = AConfig.HasIntermediateCertificate();
  ReportText(ACheck, AIni, "Certificate", "CertificateFile", AConfig.CertificateFile());
  ReportText(ACheck, AIni, "Certificate", "KeyFile", AConfig.KeyFile());
  ReportText(ACheck, AIni, "Certificate", "IntermediateCertificateFile",
             intermediate ? AConfig.IntermediateCertificateFile() : "(empty: none)");
  ReportSecret(ACheck, AIni, "Certificate", "KeyPassword", AConfig.KeyPassword(), intermediate);
  ReportSecret(ACheck, AIni, "Certificate", "SelfSignedKeyPassword",
               AConfig.SelfSignedKeyPassword(), !intermediate);
  ReportText(ACheck, AIni, "Certificate", "TLSCiphers", AConfig.TLSCiphers());
  ReportInteger(ACheck, AIni, "Certificate", "TLS13", AConfig.TLS13() ? 1 : 0);
  ReportText(ACheck, AIni, "Log", "LogFile", AConfig.LogFile());
  ReportText(ACheck, AIni, "Log", "AuditLogFiles", AConfig.AuditLogFiles());
  ReportInteger(ACheck, AIni, "Log", "LogLevel", AConfig.LogLevel());
  ReportInteger(ACheck, AIni, "Log", "AuditDaysToKeep", AConfig.AuditDaysToKeep());
  ReportInteger(ACheck, AIni, "Log", "LogRequestValues", AConfig.LogRequestValues() ? 1 : 0);
  ReportText(ACheck, AIni, "Log", "AuditEventFiles", AConfig.AuditEventFiles());
  ReportText(ACheck, AIni, "Log", "AuditRequired", AConfig.AuditRequired() ? "on" : "off");
  ReportText(ACheck, AIni, "Log", "AuditKeyFile",
             AConfig.AuditKeyFile().empty() ? "(empty: chained with plain SHA-256)"
                                            : AConfig.AuditKeyFile());
  ReportText(ACheck, AIni, "Database", "Path", AConfig.Path());
  std::string folders;
  for (const std::string& folder : AConfig.AltSlidePaths())
    folders += (folders.empty() ? "" : ";") + folder;
  ReportText(ACheck, AIni, "Database", "AltSlidePaths", folders.empty() ? "(none)" : folders);
  ReportInteger(ACheck, AIni, "Database", "BusyTimeout_ms", AConfig.BusyTimeout_ms());
  ReportInteger(ACheck, AIni, "Database", "IdleTimeout_min", AConfig.IdleTimeout_min());
  ReportInteger(ACheck, AIni, "Database", "RetryAttempts", AConfig.RetryAttempts());
  ReportInteger(ACheck, AIni, "Connection", "Port", AConfig.Port());
  ReportInteger(ACheck, AIni, "Connection", "MaxConnections", AConfig.MaxConnections());
  ReportInteger(ACheck, AIni, "Connection", "TokenExpirationTime_min",
                AConfig.TokenExpirationTime_min());
  ReportInteger(ACheck, AIni, "Connection", "RequestsPerSecond", AConfig.RequestsPerSecond());
  ReportInteger(ACheck, AIni, "Connection", "LoginFailuresAllowed", AConfig.LoginFailuresAllowed());
  ReportInteger(ACheck, AIni, "Connection", "LoginFailureWindow_min",
                AConfig.LoginFailureWindow_min());
  ReportInteger(ACheck, AIni, "Connection", "LoginLockout_s", AConfig.LoginLockout_s());
  ReportInteger(ACheck, AIni, "Connection", "AddressLoginFailuresAllowed",
                AConfig.AddressLoginFailuresAllowed());
  ReportInteger(ACheck, AIni, "Connection", "UserLoginFailuresAllowed",
                AConfig.UserLoginFailuresAllowed());
  ReportInteger(ACheck, AIni, "Connection", "UnauthenticatedRequestsPerSecond",
                AConfig.UnauthenticatedRequestsPerSecond());
  ReportInteger(ACheck, AIni, "Connection", "MetricsPort", AConfig.MetricsPort());
  ReportText(ACheck, AIni, "Connection", "MetricsAddress", AConfig.MetricsAddress());
  ReportText(ACheck, AIni, "Connection", "ListenAddress", AConfig.ListenAddress());
  ReportInteger(ACheck, AIni, "Settings", "MaxImageDiff", AConfig.MaxImageDiff());

  // Values a Start accepts but that surprise in use.
  if (AConfig.LogLevel() < 0 || AConfig.LogLevel() > 4)
    ACheck.Warn("setting", "LogLevel " + std::to_string(AConfig.LogLevel()) +
                               " is outside 0 (error) to 4 (verbose)");
  if (AConfig.RequestsPerSecond() <= 0)
    ACheck.Warn("setting", "RequestsPerSecond " + std::to_string(AConfig.RequestsPerSecond()) +
                               ": every request but /LOGIN will be answered 429");
  if (AConfig.LoginFailuresAllowed() <= 0) {
    ACheck.Warn("setting", "LoginFailuresAllowed " +
                               std::to_string(AConfig.LoginFailuresAllowed()) +
                               ": the login throttle is off, passwords may be guessed at any rate");
  } else if (AConfig.LoginFailureWindow_min() <= 0 || AConfig.LoginLockout_s() <= 0) {
    ACheck.Warn("setting", "LoginFailureWindow_min " +
                               std::to_string(AConfig.LoginFailureWindow_min()) +
                               " and LoginLockout_s " + std::to_string(AConfig.LoginLockout_s()) +
                               " must both be above 0, or the login throttle is off");
  }
  if (AConfig.TokenExpirationTime_min() < 0)
    ACheck.OK("setting", "TokenExpirationTime_min is negative: tokens never expire");
  if (AConfig.MaxConnections() <= 0)
    ACheck.Warn("setting", "MaxConnections " + std::to_string(AConfig.MaxConnections()) +
                               ": no connection limit");
  if (AConfig.AuditDaysToKeep() < 0)
    ACheck.OK("setting", "AuditDaysToKeep is negative: audit files are never removed");
}

// ---------------------------------------------------------------------------------------------
// Certificate and key

std::string UTCText(const ASN1_TIME* ATime) {
  // ASN1_TIME_to_tm fills in UTC fields and strftime prints them as they are, so the time zone of
  // the machine plays no part. The text has 23 characters with a four-digit year, which leaves
  // room in the buffer.
  std::tm tm{};
  if (ASN1_TIME_to_tm(ATime, &tm) != 1) return "(unreadable date)";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Called after the certificate has been loaded successfully. It opens the file again for the dates
// and still reports a failure of its own if that read does not work.
void CheckExpiry(TChecker& ACheck, const std::string& ACertificateFile) {
  // A file that does not open leaves bio null, then cert null too, so both failures end in the one
  // message below. PEM_read_bio_X509 reads the first certificate in the file; certificates behind
  // it are not looked at for expiry.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(ACertificateFile.c_str(), "r"),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    ACheck.Fail("certificate", "cannot read the expiry date of " + ACertificateFile);
    return;
  }
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
  int days = 0;
  int seconds = 0;
  // A null start time means now. Days and seconds carry the same sign, so a certificate that ended
  // an hour ago gives 0 days and -3600 seconds.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) {
    ACheck.Fail("certificate", "cannot read the expiry date of " + ACertificateFile);
    return;
  }
  const std::string until = UTCText(notAfter);
  // Seconds decide only when no whole day is left. With 0 days and 3600 seconds to go the
  // certificate is still valid and falls into the warning branch as "in 0 days".
  if (days < 0 || (days == 0 && seconds <= 0)) {
    // The listener still starts, but no client that checks certificates can connect.
    ACheck.Fail("certificate", "expired on " + until);
  } else if (days <= kExpiryWarningDays) {
    ACheck.Warn("certificate",
                "expires on " + until + ", in " + std::to_string(days) + " days: renew it soon");
  } else {
    ACheck.OK("certificate", "valid until " + until + " (" + std::to_string(days) + " days)");
  }
  // Judged apart from the expiry, so a certificate can get a second line. The result is above 0
  // only when the start lies in the future; an unreadable date gives 0 and no warning.
  if (X509_cmp_current_time(notBefore) > 0)
    ACheck.Warn("certificate",
                "not valid before " + UTCText(notBefore) + ": check the clock of this machine");
}

// OpenSSL calls this when a PEM key is encrypted and hands back the pointer given to the read
// call, here a std::string. The result is the number of bytes written; no terminating zero is
// added or expected. A phrase longer than ASize is cut to the buffer.
int PassPhraseCallback(char* ABuffer, int ASize, int, void* APassPhrase) {
  const std::string& phrase = *static_cast<const std::string*>(APassPhrase);
  const int length = std::min(ASize, static_cast<int>(phrase.size()));
  std::copy_n(phrase.data(), length, ABuffer);
  return length;
}

// OpenSSL gives one error for a wrong pass phrase and for a key of another certificate when the
// listener loads them; reading the two files apart tells the operator which of them it is.
bool DiagnoseKeyPair(TChecker& ACheck, const TConfiguration& AConfig) {
  using TBio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  // The certificate is read first because the later comparison needs it, and because a bad
  // certificate file should not be blamed on the pass phrase.
  TBio certBio(BIO_new_file(AConfig.CertificateFile().c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    ACheck.Fail("certificate",
                "certificate file " + AConfig.CertificateFile() + " holds no PEM certificate");
    return false;
  }
  const bool intermediate = AConfig.HasIntermediateCertificate();
  using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // Takes the phrase by value, so the copy can be wiped afterwards without touching the
  // configuration. The file is opened anew on each call, since a second attempt with the other
  // phrase has to start at its beginning. Returns null when the file does not open, holds no PEM
  // key or the phrase is wrong.
  const auto readKey = [&](std::string APhrase) {
    TBio keyBio(BIO_new_file(AConfig.KeyFile().c_str(), "r"), &BIO_free);
    TKey read(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, PassPhraseCallback, &APhrase)
                     : nullptr,
              &EVP_PKEY_free);
    // Has to come after the read, because the callback reaches the phrase through a pointer to
    // this very string.
    OPENSSL_cleanse(APhrase.data(), APhrase.size());
    // A failed read leaves entries in OpenSSL's error queue of this thread. Without clearing them
    // a later check could pick up this old error as its own.
    ERR_clear_error();
    return read;
  };
  // An unencrypted key never calls for a phrase, so it opens here whatever the setting holds.
  const TKey key = readKey(intermediate ? AConfig.KeyPassword() : AConfig.SelfSignedKeyPassword());
  if (!key) {
    const char* used = intermediate ? "KeyPassword" : "SelfSignedKeyPassword";
    const char* other = intermediate ? "SelfSignedKeyPassword" : "KeyPassword";
    // Tried only to give a better message: even if this phrase opens the key, the result stays a
    // failure, because the server would use the first one. An empty phrase is not tried.
    const std::string otherPhrase =
        intermediate ? AConfig.SelfSignedKeyPassword() : AConfig.KeyPassword();
    // The two keys differ only by whether an intermediate file is set; a phrase under the other
    // one is the likeliest mistake.
    const bool otherOpens = !otherPhrase.empty() && readKey(otherPhrase) != nullptr;
    ACheck.Fail("certificate",
                std::string("wrong pass phrase: ") + used + " does not open the key file " +
                    AConfig.KeyFile() +
                    (otherOpens ? std::string(", but ") + other + " does: with " +
                                      (intermediate ? "an IntermediateCertificateFile"
                                                    : "an empty IntermediateCertificateFile") +
                                      " the server opens the key with " + used +
                                      ", so move the pass phrase there"
                                : std::string(" (or it holds no PEM key)")));
    return false;
  }
  // Compares the public key in the certificate with the one belonging to the private key. Both
  // files can be read on their own and still not belong together.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    ACheck.Fail("certificate", "key file " + AConfig.KeyFile() +
                                   " is the key of another certificate, not of " +
                                   AConfig.CertificateFile());
    return false;
  }
  return true;
}

void CheckTLS(TChecker& ACheck, const TConfiguration& AConfig) {
  bool filesThere = true;
  const auto requireFile = [&](const std::string& AWhat, const std::string& AName) {
    if (FileExists(AName)) return;
    ACheck.Fail("certificate", AWhat + " not found: " + AName);
    filesThere = false;
  };
  requireFile("certificate file", AConfig.CertificateFile());
  requireFile("key file", AConfig.KeyFile());
  if (FileExists(AConfig.KeyFile()))
    CheckPrivateFile(ACheck, "certificate", "key file", AConfig.KeyFile(), "the private key");
  if (AConfig.HasIntermediateCertificate())
    requireFile("intermediate certificate file", AConfig.IntermediateCertificateFile());
  if (!filesThere) return;
  if (!DiagnoseKeyPair(ACheck, AConfig)) return;

  THTTPSServer settings;
  settings.CertificateFile = AConfig.CertificateFile();
  settings.KeyFile = AConfig.KeyFile();
  settings.IntermediateCertificateFile = AConfig.IntermediateCertificateFile();
  settings.CipherList = AConfig.TLSCiphers();
  settings.TLS13 = AConfig.TLS13();
  // The same choice of pass phrase as the API manager makes when the listener asks for it.
  settings.GetPassword = [&AConfig] {
    return AConfig.HasIntermediateCertificate() ? AConfig.KeyPassword()
                                                : AConfig.SelfSignedKeyPassword();
  };
  try {
    CheckTLSSettings(settings);
  } catch (const std::exception& e) {
    ACheck.Fail("certificate", e.what());
    return;
  }
  ACheck.OK("certificate",
            "certificate, key and pass phrase load into a TLS 1.2 context with " +
                std::string(AConfig.TLSCiphers().find(':') == std::string::npos ? "cipher "
                                                                                : "ciphers ") +
                AConfig.TLSCiphers() +
                (AConfig.TLS13() ? ", and TLS 1.3 with its standard suites" : "") +
                "; the key matches the certificate");
  if (AConfig.HasIntermediateCertificate())
    ACheck.OK("certificate",
              "intermediate certificate file loads: " + AConfig.IntermediateCertificateFile());
  CheckExpiry(ACheck, AConfig.CertificateFile());
}

// ---------------------------------------------------------------------------------------------
// Port

// The program file every build of the server has.
constexpr char kServerProgram[] = "OvixPublicAPIApplication";

// A port in use is fine while the holder is a running copy of this server: that is the service
// whose set-up is being checked before its restart, which frees the port. Any other holder keeps
// a start from listening.
void CheckPort(TChecker& ACheck, const std::string& ASubject, const std::string& AAddress,
               int APort) {
  // Finds out whether the port is free by binding it for a moment. The socket never listens and is
  // closed when the function returns, so the port is free again for the real start.
  const std::string name = std::to_string(APort);
  // Must come before the cast to unsigned short below, which would turn 65536 into 0 and 65537
  // into 1 and so test a different port.
  if (APort < 0 || APort > 65535) {
    ACheck.Fail(ASubject, name + " is no TCP port (0 to 65535)");
    return;
  }
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // One error code is passed through open, option and bind. Each step runs only while it is still
  // clear, so it ends up holding the first error.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(AAddress, ec);
  if (ec) {
    ACheck.Fail(ASubject, "'" + AAddress + "' is no IP address");
    return;
  }
  // Needed to construct the acceptor; it is never run, since every call here is synchronous.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(APort));
  // As the listener binds: with address reuse where the system needs it, so a port left in
  // TIME_WAIT by the last run is not mistaken for one in use.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && ListenersReuseAddress())
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Port 0 lets the system choose, so binding it proves only that the address can be used, and the
  // message says so instead of naming a port.
  if (!ec) {
    ACheck.OK(ASubject, APort == 0 ? std::string("0: a free port will be picked at start")
                                   : name + " can be bound");
    return;
  }
  const std::string failure = name + " cannot be bound: " + ec.message();
  // Only a port in use has a holder to look for. Other errors, such as a missing right to bind a
  // low port or an address this machine does not have, are reported as they are.
  if (ec != asio::error::address_in_use) {
    ACheck.Fail(ASubject, failure);
    return;
  }
  // Looked up after the failed bind, so the holder may have ended in between or may not be visible
  // to this user; Found is then false and the message stays a question.
  const TPortHolder holder = FindPortHolder(static_cast<unsigned short>(APort));
  // Used only when a holder was found. If its program is unknown the text is just the process
  // number, and the empty name does not match kServerProgram, so the port counts as held by
  // another program.
  const std::string process = "process " + std::to_string(holder.ProcessID) +
                              (holder.Program.empty() ? "" : ", " + PathText(holder.Program));
  if (!holder.Found) {
    ACheck.Fail(ASubject, failure + " (is the server, or another program, already running?)");
  } else if (PathText(holder.Program.filename()).starts_with(kServerProgram)) {
    // A warning and not a failure, so checking the set-up of a running server can still end with
    // "check passed". The name is compared by its beginning, which lets an ending such as ".exe"
    // match.
    ACheck.Warn(ASubject, name + " is held by a running " + kServerProgram + " (" + process +
                              "): a restart of that server frees it, a second copy cannot start");
  } else {
    ACheck.Fail(ASubject, failure + ": another program holds it (" + process + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// Databases

struct TDatabaseFile {
  std::string Name;                          // full file name
  std::vector<std::string> Tables;           // read by the server; missing ones fail
  std::vector<std::string> CreatedByServer;  // created at start when missing
};

// file: URI of a local path; only the characters that end or escape a path inside a URI need
// encoding.
std::string FileURI(const std::string& APath) {
  std::string uri = "file:";
  std::error_code ec;
  const fs::path absolute = fs::absolute(PathOf(APath), ec);
  for (const char c : PathText(ec ? PathOf(APath) : absolute)) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

bool CanWrite(const std::string& AName) { return MayWrite(PathOf(AName)); }

std::string FolderOf(const std::string& AFileName) {
  const fs::path parent = PathOf(AFileName).parent_path();
  return parent.empty() ? std::string(".") : PathText(parent);
}

void CheckDatabase(TChecker& ACheck, const TDatabaseFile& AFile) {
  const std::string subject = "database";
  const std::string& name = AFile.Name;
  std::array<unsigned char, 100> header{};
  {
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in) {
      ACheck.Fail(subject, name + " cannot be read");
      return;
    }
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
    if (in.gcount() < static_cast<std::streamsize>(header.size()) ||
        !std::equal(kMagic, kMagic + sizeof kMagic, header.begin())) {
      ACheck.Fail(subject, name + " is not a SQLite database");
      return;
    }
  }

  // Immutable and read-only: SQLite takes no lock and creates no journal, WAL or shared-memory
  // file, so a check while the installation's software runs changes nothing on disk.
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(FileURI(name).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) {
    ACheck.Fail(subject, name + " does not open: " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    return;
  }
  std::set<std::string> present;
  sqlite3_stmt* raw_statement = nullptr;
  int code = sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type='table'", -1,
                                &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                       &sqlite3_finalize);
  while (code == SQLITE_OK || code == SQLITE_ROW) {
    code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) {
      const unsigned char* table = sqlite3_column_text(statement.get(), 0);
      if (table != nullptr) present.insert(reinterpret_cast<const char*>(table));
    }
  }
  if (code != SQLITE_DONE) {
    ACheck.Fail(subject, name + " cannot be read: " + sqlite3_errmsg(db.get()));
    return;
  }

  // Header bytes 18 and 19 are the read and write versions: 2 in WAL mode, 1 with a rollback
  // journal. The server sets WAL when it opens a file, which needs write access to the file
  // and to its folder (for the -wal and -shm files).
  const bool wal = header[18] == 2 && header[19] == 2;
  const bool writable = CanWrite(name) && CanWrite(FolderOf(name));
  if (!writable) {
    ACheck.Fail(subject, name + (wal ? " is in WAL mode but" : " cannot switch to WAL:") +
                             " the file or its folder is not writable for this user");
    return;
  }
  const std::string walText = wal ? "in WAL mode" : "can use WAL (switched at start)";

  std::string missing;
  for (const std::string& table : AFile.Tables)
    if (!present.contains(table)) missing += (missing.empty() ? "" : ", ") + table;
  if (!missing.empty()) {
    ACheck.Fail(subject, name + " lacks the tables " + missing);
    return;
  }
  std::string tables;
  for (const std::string& table : AFile.Tables) tables += (tables.empty() ? "" : ", ") + table;
  std::string created;
  for (const std::string& table : AFile.CreatedByServer)
    if (!present.contains(table)) created += (created.empty() ? "" : ", ") + table;
  ACheck.OK(subject, name + ": SQLite file, opens, " + walText + ", holds " + tables +
                         (created.empty() ? "" : "; " + created + " will be created at start"));
}

void CheckDataFolder(TChecker& ACheck, const TConfiguration& AConfig) {
  const std::string& path = AConfig.Path();
  if (!IsFolder(path)) {
    ACheck.Fail("data folder", path + " does not exist or is no folder");
    return;
  }
  const TDatabaseFile main{TOvixDatabase::MainDBFileNameIn(path), {"General", "Well"}, {}};
  const TDatabaseFile patients{
      TOvixDatabase::PatientsDBFileNameIn(path),
      {"Users", "IDTable", "Patients", "SlideID", "Treatments", "Barcodes"},
      {"TreatmentID"}};
  const TDatabaseFile ongoing{
      TOvixDatabase::OngoingDBFileNameIn(path), {"Instrument", "Ongoing"}, {}};
  const TDatabaseFile score{TOvixDatabase::ScoreDBFileNameIn(path), {"Scores"}, {}};

  // Without the main or the patients file the server starts idle and answers every request 503
  // until they appear: it starts, but it does not serve.
  bool required = true;
  for (const TDatabaseFile* file : {&main, &patients}) {
    if (!FileExists(file->Name)) {
      ACheck.Fail("data folder", path + " holds no " + PathText(PathOf(file->Name).filename()) +
                                     ": the server would start idle and answer every request "
                                     "503");
      required = false;
    }
  }
  if (required)
    ACheck.OK("data folder", path + " holds " + PathText(PathOf(main.Name).filename()) + " and " +
                                 PathText(PathOf(patients.Name).filename()));
  const bool hasOngoing = FileExists(ongoing.Name);
  const bool hasScore = FileExists(score.Name);
  ACheck.OK(
      "data folder",
      PathText(PathOf(ongoing.Name).filename()) +
          (hasOngoing ? " found" : " not found: instruments and ongoing patients answer 204"));
  ACheck.OK("data folder", hasScore ? PathText(PathOf(score.Name).filename()) + " found"
                                    : std::string("no OxaScoresDB.fdb or UloScoresDB.fdb: the "
                                                  "score route answers 204"));
  for (const TDatabaseFile* file : {&main, &patients, &ongoing, &score})
    if (FileExists(file->Name)) CheckDatabase(ACheck, *file);

  for (const std::string& folder : AConfig.AltSlidePaths())
    if (!IsFolder(folder))
      ACheck.Warn("data folder", "alternative slide folder " + folder + " does not exist");
}

void CheckSQLite(TChecker& ACheck) {
  // Tells how the library was compiled: 0 has no mutexes at all, 1 is serialized, and 2 allows
  // several threads as long as no two share a connection at the same time. Both 1 and 2 pass.
  const int mode = sqlite3_threadsafe();
  if (mode == 0) {
    ACheck.Fail("SQLite", std::string("library ") + sqlite3_libversion() +
                              " is not thread-safe (SQLITE_THREADSAFE=0): the server refuses it");
  } else {
    ACheck.OK("SQLite", std::string("library ") + sqlite3_libversion() + " is thread-safe (mode " +
                            std::to_string(mode) + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// File descriptors

// What the program holds besides its connections: the standard streams, the listening socket
// with its event loop and a spare descriptor, the log file while a line is written, the main
// thread's timers, and the installation's four database files with their -wal and -shm files.
constexpr int kProgramDescriptors = 3 + 1 + 3 + 1 + 1 + 3 + 4 * 3;
// The slide cache has no size limit of its own; idle files are closed after IdleTimeout_min. The
// check counts on this many slides open at once, each with its -wal and -shm file.
constexpr int kSlideCacheSlides = 100;
// Each slide counts three files, the database with its -wal and -shm file, which makes 300
// descriptors for 100 slides.
constexpr int kSlideCacheFiles = kSlideCacheSlides * 3;

void CheckDescriptors(TChecker& ACheck, const TConfiguration& AConfig) {
  // At start the server raises its limit of open files as far as it may, so that is what counts.
  const long available = MaxOpenFileLimit();
  // A negative value stands for no limit, so there is nothing to compare with.
  if (available < 0) {
    ACheck.OK("descriptors", "no limit of open files");
    return;
  }
  const int connections = AConfig.MaxConnections();
  // Without a connection limit no sum can be formed, so any finite limit on open files can be
  // reached.
  if (connections <= 0) {
    ACheck.Warn("descriptors", "MaxConnections " + std::to_string(connections) +
                                   " sets no limit: connections can use up the " +
                                   std::to_string(available) + " open files of the process");
    return;
  }
  // The cast comes first so the product is formed in 64 bits; a very large MaxConnections could
  // overflow an int. The fixed part is 24 for the program and 300 for slides: if a connection took
  // 2 descriptors, 1000 connections would need 2000 + 24 + 300 = 2324.
  const long long needed = static_cast<long long>(connections) * DescriptorsPerConnection +
                           kProgramDescriptors + kSlideCacheFiles;
  const std::string sum = "MaxConnections " + std::to_string(connections) + " x " +
                          std::to_string(DescriptorsPerConnection) + " per connection + " +
                          std::to_string(kProgramDescriptors) + " for the program + " +
                          std::to_string(kSlideCacheFiles) + " for " +
                          std::to_string(kSlideCacheSlides) +
                          " cached slide files = " + std::to_string(needed) + " descriptors";
  // An exact fit passes. A shortage is only a warning, because it shows under full load and not at
  // start.
  if (needed > available) {
    ACheck.Warn("descriptors", sum + " do not fit the limit of " + std::to_string(available) +
                                   " open files: raise the limit (LimitNOFILE= of the service) "
                                   "or lower MaxConnections");
  } else {
    ACheck.OK("descriptors",
              sum + " fit the limit of " + std::to_string(available) + " open files");
  }
}

// ---------------------------------------------------------------------------------------------
// Log and audit folders

// Permissions do not tell everything (root may "write" in /proc, where nothing can be made), so
// the missing folders are made and removed again at once, and the folder they were made in gets
// its time back: the only trace is its change time. Returns what stopped the making, if anything.
std::error_code TryMakeFolders(const fs::path& AExisting, const fs::path& AFolder) {
  // AExisting must be an existing folder at or above AFolder; the caller finds it by climbing up.
  std::error_code ec;
  const auto touched = fs::last_write_time(AExisting, ec);
  // The part still to be made: from /var/log to /var/log/ovix/audit it is "ovix/audit", and the
  // loop makes /var/log/ovix and then /var/log/ovix/audit.
  const fs::path rest = fs::relative(AFolder, AExisting, ec);
  if (ec) return ec;
  std::vector<fs::path> made;
  fs::path step = AExisting;
  for (const fs::path& part : rest) {
    step /= part;
    // Returns false without an error when the folder already exists. Only folders really made here
    // are noted, so one that appeared meanwhile is not removed below.
    const bool created = fs::create_directory(step, ec);
    if (ec) break;
    if (created) made.push_back(step);
  }
  // A separate error code, so that trouble while tidying up does not replace the answer about the
  // making.
  std::error_code cleanup;
  // Backwards, deepest first, because fs::remove deletes a folder only when it is empty.
  for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, cleanup);
  // After the removal, since adding and deleting entries each change the folder's time. If nothing
  // was made, the time is left alone.
  if (!made.empty()) fs::last_write_time(AExisting, touched, cleanup);
  return ec;
}

// The log writers create missing folders, so a folder that does not exist yet is fine when it
// can be made in the nearest existing one above it.
void CheckWritableFolder(TChecker& ACheck, const std::string& ASubject, const std::string& AWhat,
                         const std::string& AFolder) {
  std::error_code ec;
  fs::path folder = fs::absolute(PathOf(AFolder.empty() ? std::string(".") : AFolder), ec);
  if (ec) {
    ACheck.Fail(ASubject, AWhat + " " + AFolder + " cannot be looked at: " + ec.message());
    return;
  }
  if (!folder.has_filename()) folder = folder.parent_path();  // drop the trailing "/"
  fs::path existing = folder;
  while (!fs::exists(existing, ec) && existing.has_parent_path() &&
         existing != existing.parent_path())
    existing = existing.parent_path();
  if (!fs::is_directory(existing, ec)) {
    ACheck.Fail(ASubject, AWhat + " " + PathText(folder) +
                              " cannot be made: " + PathText(existing) + " is no folder");
    return;
  }
  const bool writable = MayWrite(existing);
  if (existing == folder) {
    if (writable)
      ACheck.OK(ASubject, AWhat + " " + PathText(folder) + " is writable");
    else
      ACheck.Fail(ASubject, AWhat + " " + PathText(folder) + " is not writable for this user");
    CheckFolderNotOpen(ACheck, ASubject, AWhat, folder);
  } else if (writable) {
    const std::error_code made = TryMakeFolders(existing, folder);
    if (made)
      ACheck.Fail(ASubject, AWhat + " " + PathText(folder) + " cannot be created in " +
                                PathText(existing) + ": " + made.message());
    else
      ACheck.OK(ASubject,
                AWhat + " " + PathText(folder) + " will be created in " + PathText(existing));
  } else {
    ACheck.Fail(ASubject, AWhat + " " + PathText(folder) + " does not exist and " +
                              PathText(existing) + " is not writable for this user");
  }
}

// The key of a keyed event chain is worth only as much as it is secret: whoever can read it can
// write a chain that verifies, and whoever can change it can make the server chain with a key of
// theirs from its next start.
void CheckAuditKey(TChecker& ACheck, const TConfiguration& AConfig) {
  const std::string& file = AConfig.AuditKeyFile();
  if (file.empty()) return;
  std::string key, error;
  if (!ReadAuditKey(file, key, error)) {
    ACheck.Fail("audit", error + ": every audit event would be lost");
    return;
  }
  if (key.size() < 16)
    ACheck.Warn("audit", "audit key file " + file + " holds a key of fewer than 16 bytes, " +
                             "which can be guessed");
#ifndef _WIN32
  std::error_code ec;
  const fs::perms perms = fs::status(PathOf(file), ec).permissions();
  if (ec) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perms) & 07777u);
  const auto has = [perms](fs::perms AWhich) { return (perms & AWhich) != fs::perms::none; };
  const std::string fix = " (mode " + std::string(mode) + "; chmod 600 " + file + ")";
  if (has(fs::perms::group_write | fs::perms::others_write))
    ACheck.Fail("audit", "audit key file " + file +
                             " can be changed by others: they could set a key of their own" + fix);
  else if (has(fs::perms::others_read))
    ACheck.Fail("audit", "audit key file " + file +
                             " is readable by everyone: anyone could write a chain that verifies" +
                             fix);
  else if (has(fs::perms::group_read))
    ACheck.Warn("audit", "audit key file " + file +
                             " is readable by its group: its members could write a chain that "
                             "verifies" +
                             fix);
  else
    ACheck.OK("audit", "audit key file " + file + " is readable by its owner only");
#else
  ACheck.OK("audit", "audit key file " + file + " holds a key (its access list is not checked)");
#endif
}

void CheckLogs(TChecker& ACheck, const TConfiguration& AConfig) {
  CheckWritableFolder(ACheck, "log", "folder of the log file", FolderOf(AConfig.LogFile()));
  if (FileExists(AConfig.LogFile()) && !CanWrite(AConfig.LogFile()))
    ACheck.Fail("log", "log file " + AConfig.LogFile() + " is not writable for this user");
  if (const TOthersAccess access = OthersAccess(PathOf(AConfig.LogFile()));
      access.Checked && access.Write)
    ACheck.Fail("log", "log file " + AConfig.LogFile() + " is writable by others (mode " +
                           ModeText(access.Mode) + "): anyone may change what it says (chmod o-w)");
  CheckWritableFolder(ACheck, "audit", "audit folder", AConfig.AuditLogFiles());
  CheckWritableFolder(ACheck, "audit", "audit events folder", AConfig.AuditEventFiles());
  CheckAuditKey(ACheck, AConfig);
}

// One step of the check. Whatever it throws (a file system or library call on a name it did not
// expect) becomes a FAIL line of its own, and the steps after it still run.
template <typename TStep>
void Step(TChecker& ACheck, const std::string& ASubject, TStep AStep) {
  try {
    AStep();
  } catch (const std::exception& e) {
    ACheck.Fail(ASubject, std::string("the check stopped on an error: ") + e.what());
  } catch (...) {
    ACheck.Fail(ASubject, "the check stopped on an unknown error");
  }
}

void CheckIniFile(TChecker& ACheck, const TIniFile& AIni, const TConfiguration& AConfig) {
  const std::string& name = AIni.FileName();
  if (AIni.Encoding() == ieCodePage) {
    const std::string codePage = SystemCodePageName();
    if (codePage.empty())
      ACheck.Warn("configuration", name +
                                       " is not UTF-8: its texts are taken byte for byte, "
                                       "so a name with letters beyond ASCII may not match "
                                       "(save it as UTF-8)");
    else
      ACheck.OK("configuration", name + " is not UTF-8: read in the " + codePage);
  } else if (AIni.Encoding() != ieUTF8) {
    ACheck.OK("configuration", name + " is " + IniEncodingName(AIni.Encoding()));
  }
  CheckPrivateFile(ACheck, "configuration", "", name, "the key's pass phrase");
  for (const std::string& problem : AConfig.PathProblems()) ACheck.Fail("setting", problem);
}

}  // namespace

// Counts on each call and stores nothing, so the result stays right when lines are added later.
int TCheckReport::Count(TCheckState AState) const {
  return static_cast<int>(std::count_if(
      Lines.begin(), Lines.end(), [AState](const TCheckLine& l) { return l.State == AState; }));
}

TCheckReport CheckSetup(const std::string& AIniFileName, bool AIniNamed,
                        const std::string& AListenAddress) {
  TCheckReport report;
  TChecker check(report);
  Step(check, "configuration", [&] {
    const TIniFile ini(AIniFileName);
    if (ini.Exists()) {
      check.OK("configuration", AIniFileName + " read");
    } else if (AIniNamed) {
      // The headless start refuses a named file that is not there.
      check.Fail("configuration", AIniFileName + " not found");
      return;
    } else {
      check.Warn("configuration", AIniFileName + " not found: every setting is its default");
    }
    const TConfiguration config(AIniFileName);
    if (ini.Exists()) Step(check, "configuration", [&] { CheckIniFile(check, ini, config); });
    Step(check, "setting", [&] { CheckNames(check, ini, config); });
    Step(check, "setting", [&] { CheckSettings(check, ini, config); });
    Step(check, "certificate", [&] { CheckTLS(check, config); });
    // As the listener binds: the setting's address, unless --listen-address names another.
    Step(check, "port", [&] {
      CheckPort(check, "port", AListenAddress.empty() ? config.ListenAddress() : AListenAddress,
                config.Port());
    });
    if (config.MetricsPort() != 0)
      Step(check, "metrics port", [&] {
        CheckPort(check, "metrics port", config.MetricsAddress(), config.MetricsPort());
      });
    Step(check, "data folder", [&] { CheckDataFolder(check, config); });
    Step(check, "SQLite", [&] { CheckSQLite(check); });
    Step(check, "descriptors", [&] { CheckDescriptors(check, config); });
    Step(check, "log", [&] { CheckLogs(check, config); });
    if (check.ModesUnchecked)
      check.OK("permissions",
               "who else may read the key and the INI file, or write the log and "
               "audit folders, is not checked on this system: its access lists "
               "decide");
  });
  return report;
}

// The three labels have the same width, so the subjects line up. Only failures decide between
// "check passed" and "check failed"; warnings are added in brackets.
void PrintCheckReport(const TCheckReport& AReport, std::ostream& AOut) {
  for (const TCheckLine& line : AReport.Lines) {
    const char* state = line.State == csOK        ? "OK    "
                        : line.State == csWarning ? "WARN  "
                                                  : "FAIL  ";
    AOut << state << line.Subject << ": " << line.Text << "\n";
  }
  const int failures = AReport.Count(csFail);
  const int warnings = AReport.Count(csWarning);
  // Two failures and one warning end the report with "check failed: 2 problems (1 warning)", a
  // single warning alone with "check passed (1 warning)".
  if (failures == 0) {
    AOut << "check passed";
  } else {
    AOut << "check failed: " << failures << (failures == 1 ? " problem" : " problems");
  }
  if (warnings > 0) AOut << " (" << warnings << (warnings == 1 ? " warning)" : " warnings)");
  AOut << "\n";
}

int RunSelfCheck(const std::string& AConfigFile, std::ostream& AOut,
                 const std::string& AListenAddress) {
  const bool named = !AConfigFile.empty();
  TCheckReport report;
  try {
    report = CheckSetup(named ? AConfigFile : TConfiguration::DefaultIniFileName(), named,
                        AListenAddress);
  } catch (const std::exception& e) {
    report.Lines.push_back({csFail, "check", std::string("stopped on an error: ") + e.what()});
  }
  PrintCheckReport(report, AOut);
  AOut.flush();
  return report.Passed() ? 0 : 1;
}

std::string RuntimeVersionsText(const std::string& AQtVersion) {
  // BOOST_VERSION packs three numbers into one: 123456 would read as 1.234.56. It comes from the
  // headers at compile time, whereas the SQLite and OpenSSL texts are asked from the libraries in
  // use at run time.
  const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                            std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                            std::to_string(BOOST_VERSION % 100);
  return std::string("SQLite ") + sqlite3_libversion() + "\n" + OpenSSL_version(OPENSSL_VERSION) +
         "\n" + "Boost " + boost + " (headers)\n" +
         (AQtVersion.empty() ? std::string("Qt none (built without the window)")
                             : "Qt " + AQtVersion) +
         "\n";
}

}  // namespace ovix
