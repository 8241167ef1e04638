#pragma once

// Audit events: one JSON object per line for every request the server answered, refused ones
// included, in one file per UTC day ("yyyy-mm-dd.jsonl", the day of the event's `time`) in a
// folder of its own. Every line has every member, in this order, null where there is no value:
//
//   {"time":"2024-01-20T09:14:03.215Z","user":"webuser","client":"10.0.0.7:51544",
//    "route":"/GET/EMBRYOFATE","code":603,"status":200,"reason":"OK",
//    "records":{"EmbryoID":["D2024.01.20_S00453_I1042_F-1"],"SlideID":["D2024.01.20_S00453_I1042_F"]},
//    "bytes":24,"ms":1.482,"prev":"3f0c…"}
//
// `prev` is the SHA-256 (lower-case hex) of the previous line of the chain exactly as written,
// without its line end; with a key (AuditKeyFile) the HMAC-SHA-256 of it with that key, so that
// whoever may write the files but not read the key cannot write a chain that verifies. The first
// line of a day file continues the chain from the last line of the latest earlier day file in
// the folder, or starts it with 64 zeros. A line that is removed, inserted or changed breaks the
// chain at the line after it; VerifyAuditEvents finds every such line. (The newest line of the
// newest file is covered only once a line follows it.)
//
// Retention: the first event of a new UTC day deletes the day files dated ADaysToKeep or more
// days before the day that ends, as the daily audit files do (none with a negative number);
// other files are never touched.
//
// Thread safety: Write may be called from any thread. Events are stamped with the time in the
// order they come and chained and placed in the file in that order, so lines never mix and the
// chain runs in the order the requests completed; each line is then written by its own thread,
// many at once (OrderedAppend.h). A write that fails is tried three times, 10 ms apart, then its
// line is lost, with every line after it that was not yet known written; the loss of each is
// reported to TrailHealth (standard error, counter), the file is cut back and the chain goes on
// from the last line that was written. Secrets never reach this writer: its callers give it user
// names, never passwords or tokens.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "OrderedAppend.h"
#include "Platform.h"

namespace ovix {

// The `prev` of the first line of a chain.
inline constexpr std::string_view AuditChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Lower-case hex SHA-256 of the bytes, and HMAC-SHA-256 of them with a key.
std::string Sha256Hex(std::string_view AData);
std::string HmacSha256Hex(std::string_view AKey, std::string_view AData);
// What `prev` holds of a line: Sha256Hex without a key, HmacSha256Hex with one.
std::string ChainHash(std::string_view AKey, std::string_view ALine);

// The key of a keyed chain: the bytes of the file without the line end after them. False, with
// the reason, when the file cannot be read or holds nothing.
bool ReadAuditKey(const std::string& AFileName, std::string& AKey, std::string& AError);

// The identifiers of the records a request named or its answer returned, by kind, each value
// once, in the order first seen. Written as an object of the kinds present (in the order of
// TKind), each holding an array of texts.
class TAuditRecords {
 public:
  enum TKind : int { rkPatientIDx, rkPatientID, rkTreatmentName, rkEmbryoID, rkSlideID, rkBarcode };
  static constexpr int KindCount = 6;
  // "PatientIDx", "PatientID", "TreatmentName", "EmbryoID", "SlideID", "Barcode".
  static const char* KindName(TKind AKind);

  // Empty values are not identifiers and are left out.
  void Add(TKind AKind, std::string_view AValue);
  bool Empty() const;
  const std::vector<std::string>& Values(TKind AKind) const { return FValues[AKind]; }

 private:
  void Grow(TKind AKind);

  std::array<std::vector<std::string>, KindCount> FValues;
  // What FValues holds, for the "once" test: a list answer names thousands of records. An open
  // hash table of positions in FValues (position + 1, 0 free), so that a value is kept once and
  // the table copies with the records; never more than half full.
  std::array<std::vector<std::uint32_t>, KindCount> FSeen;
};

struct TAuditEvent {
  std::optional<std::string> User;    // the token's user, or the name a login tried
  std::optional<std::string> Client;  // "address:port" ("[v6-address]:port")
  std::optional<std::string> Route;
  std::optional<int> Code;  // the audit code of the route, where it has one
  int Status = 0;
  std::optional<std::string> Reason;  // the status text as sent
  TAuditRecords Records;
  std::optional<std::uint64_t> Bytes;  // body bytes sent
  std::optional<double> Ms;            // time to answer; written to the microsecond
};

// The audit code of an upper-cased route ("/GET/IMAGE" 605); none for "/LOGIN" and unknown paths.
std::optional<int> AuditCodeOfRoute(std::string_view ARoute);

class TAuditEvents {
 public:
  // AFolder as configured (a trailing "/" is added when missing); created here and again whenever
  // a write finds it missing. AKeyFile: the key of a keyed chain (empty: plain SHA-256); read
  // here. A key that cannot be read makes every line lost, each reported with the reason.
  TAuditEvents(const std::string& AFolder, int ADaysToKeep, const std::string& AKeyFile = {});
  TAuditEvents(const TAuditEvents&) = delete;
  TAuditEvents& operator=(const TAuditEvents&) = delete;

  // Stamps the event with the current time, chains and appends it. False when the line is lost.
  bool Write(const TAuditEvent& AEvent);
  // Whether the current day file can be opened for appending now; writes nothing.
  bool Probe();

  const std::string& Folder() const { return FFolder; }
  // Folder + "yyyy-mm-dd.jsonl".
  std::string FileNameOfDay(std::string_view ADay) const;

  // The text of `time`: UTC, "yyyy-mm-ddThh:nn:ss.zzzZ". Its first ten characters name the day
  // file.
  static std::string EventTime(std::chrono::system_clock::time_point ATime);
  // One line without its line end, members in their order.
  static std::string EventLine(const TAuditEvent& AEvent, const std::string& ATime,
                               std::string_view APrev);

 private:
  // What a lost event takes back: the chain and how the file ended before it.
  struct TChainState {
    std::string Prev;
    bool NeedsLineEnd = false;
  };
  static std::string EventMembers(const TAuditEvent& AEvent);
  static std::string JoinedLine(const std::string& ATime, std::string_view AMembers,
                                std::string_view APrev);
  // JoinedLine appended to AOut.
  static void AppendJoinedLine(std::string& AOut, const std::string& ATime,
                               std::string_view AMembers, std::string_view APrev);
  using TAppend = TOrderedAppend<TChainState>;
  // Under the appender's lock: the day file of the event's time made the appender's file.
  void UseDayFile(TAppend::TPlacing& APlacing, const std::string& ADay,
                  const TAppend::TSeen& ASeen);
  void StartChain(const std::string& ADay);
  void DeleteOldFiles(const std::string& AEndingDay);

  const std::string FFolder;
  const int FDaysToKeep;
  std::string FKey;         // empty: plain SHA-256
  std::string FKeyFailure;  // why the key file could not be read
  // Under the appender's lock:
  std::string FCurrentDay;     // "yyyy-mm-dd" of the last line written or tried; empty before
  std::string FPrev;           // hash of the last line placed
  bool FNeedsLineEnd = false;  // the day file ends inside a line (a write cut off before)
  TAppend FAppend;
};

// The last complete line of a file (without its line end) and whether the file ends with a line
// end; nullopt when the file cannot be read or holds no complete line.
std::optional<std::string> LastLineOf(const std::string& AFileName,
                                      bool* AEndsWithLineEnd = nullptr);

// The files that arguments of the verifier name, in order: a file as it is; a folder's day files
// (yyyy-mm-dd.jsonl) by date; a name with "*" or "?" in its last part (and no file of that name)
// as the files beside it it matches, by name. The program expands those itself because the
// Windows shell leaves them as they are. An argument that names no file is a line on AOut, and
// makes it false.
bool ExpandAuditEventArguments(const std::vector<std::string>& AArguments,
                               std::vector<std::string>& AFiles, std::ostream& AOut);
// "*" any run of characters, "?" one; on Windows regardless of case, as names are there.
bool MatchesNamePattern(std::string_view AName, std::string_view APattern);

// Checks the chain of each file (with AKey: a keyed chain) and writes to AOut one line per file
// whose chain holds, with its number of events, else one line per broken line and why: the
// check goes on after each. A line inserted, or a fragment left between lines, is named once: the
// line after it may continue the chain from before it. The first line of a file is checked
// against the last line of the latest earlier day file beside it when there is one; a first line
// that continues a file no longer there (deleted after its days) is said so and not counted as
// broken. A day file with no events after a day file with events is broken (its lines were
// removed). True when every file holds.
bool VerifyAuditEvents(const std::vector<std::string>& AFiles, std::ostream& AOut,
                       std::string_view AKey = {});

}  // namespace ovix
