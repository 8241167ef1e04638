/*
 * Turns each logging call into one stamped entry and delivers it to the file, the listeners and,
 * when mirroring is on, standard error. The public methods only build the body, level word first,
 * and all end in Log. Info, debug and verbose calls are filtered by level before any text is
 * built; errors, warnings, exceptions and custom lines skip that check. Log holds FLock from the
 * first file attempt through the mirror write, so entries stay in the same order in both places.
 */
#include "LogWriter.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "Clock.h"
#include "LogCodes.h"
#include "Platform.h"
#include "Text.h"

namespace ovix {

namespace {

constexpr int kAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(10);

// Only the message is escaped here; a level word that comes from a caller must be escaped before
// it is passed in.
std::string Coded(std::string_view ALevelWord, int ACode, const std::string& AMessage) {
  return std::string(ALevelWord) + IntToStr(ACode) + " : " + EscapeControlCharacters(AMessage);
}

// The first line of an entry as written, without its line end; a time below 1.0 is now.
std::string StampedLine(const std::string& ABody, TDateTime ATimestamp) {
  // Written as a negation so that a NaN time also becomes the current time.
  if (!(ATimestamp >= 1.0)) ATimestamp = NowLocal();
  return CutTextToBytes(FormatLogTimestamp(ATimestamp) + " : " + ABody, TLog::MaxLineBytes);
}

}  // namespace

TLog::TLog() = default;
TLog::~TLog() = default;

std::string TLog::Path() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FPath;
}

void TLog::SetPath(const std::string& APath) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FPath = APath;
}

// OnLog runs under this lock, so once this returns on another thread the old listener is no longer
// running.
void TLog::SetOnLog(TLogEvent AEvent) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FOnLog = std::move(AEvent);
}

// Gives no such guarantee: Log calls a copy outside the lock, so the old listener may still run
// after this returns.
void TLog::SetOnAfterLog(TLogEvent AEvent) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FOnAfterLog = std::move(AEvent);
}

void TLog::LogError(int ACode, const std::string& AMessage, TDateTime ATimestamp) {
  Log(Coded("ERROR   : ", ACode, AMessage), ATimestamp);
}

void TLog::LogErrorWithStrings(int ACode, const std::string& AMessage,
                               const std::vector<std::string>& AStrings, TDateTime ATimestamp) {
  Log(Coded("ERROR   : ", ACode, AMessage), ATimestamp, &AStrings);
}

void TLog::LogWarning(int ACode, const std::string& AMessage, TDateTime ATimestamp) {
  Log(Coded("WARNING : ", ACode, AMessage), ATimestamp);
}

void TLog::LogInfo(int ACode, const std::string& AMessage, TDateTime ATimestamp) {
  if (Passes(llInfo)) Log(Coded("INFO    : ", ACode, AMessage), ATimestamp);
}

void TLog::LogDebug(int ACode, const std::string& AMessage, TDateTime ATimestamp) {
  if (Passes(llDebug)) Log(Coded("DEBUG   : ", ACode, AMessage), ATimestamp);
}

void TLog::LogVerbose(int ACode, const std::string& AMessage, TDateTime ATimestamp) {
  if (Passes(llVerbose)) Log(Coded("VERBOSE  : ", ACode, AMessage), ATimestamp);
}

void TLog::LogException(const std::string& AMessage, const std::exception& AException,
                        TDateTime ATimestamp) {
  LogExceptionMessage(AMessage, AException.what(), ATimestamp);
}

void TLog::LogExceptionMessage(const std::string& AMessage, const std::string& AExceptionMessage,
                               TDateTime ATimestamp) {
  // The two CR LF pairs here are the entry's only real breaks, and the one Log adds leaves an
  // empty line behind it. Both parts share a single MaxLineBytes limit, since Log cuts the body as
  // a whole.
  Log("EXCEPTION: " + EscapeControlCharacters(AMessage) + "\r\n" +
          EscapeControlCharacters(AExceptionMessage) + "\r\n",
      ATimestamp);
}

void TLog::LogCustom(int ACode, const std::string& ACategory, const std::string& AMessage,
                     TDateTime ATimestamp) {
  Log(Coded(CategoryField(EscapeControlCharacters(ACategory)), ACode, AMessage), ATimestamp);
}

int TLog::JournalPriority(std::string_view ABody) {
  // Matches the level words the methods above put first, so a word changed there must change here
  // too.
  if (ABody.starts_with("ERROR") || ABody.starts_with("EXCEPTION")) return 3;
  if (ABody.starts_with("WARNING")) return 4;
  if (ABody.starts_with("DEBUG") || ABody.starts_with("VERBOSE")) return 7;
  return 6;
}

std::string TLog::JournalText(const std::string& AText, int APriority) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "<" + std::string.
  std::string prefix(1, '<');
  prefix.append(std::to_string(APriority)).push_back('>');
  std::string out;
  std::size_t start = 0;
  // With priority 3, "a\r\nb\r\n\r\n" becomes "<3>a\n<3>b\n": the closing empty line has stop
  // equal to start and is skipped.
  while (start < AText.size()) {
    std::size_t end = AText.find('\n', start);
    if (end == std::string::npos) end = AText.size();
    std::size_t stop = end;
    if (stop > start && AText[stop - 1] == '\r') --stop;
    if (stop > start) out.append(prefix).append(AText, start, stop - start).append("\n");
    start = end + 1;
  }
  return out;
}

std::string TLog::CategoryField(const std::string& ACategory) {
  static const std::string kField = "        : ";
  // Keeps substr below from starting past the field's end, which would throw. "AUDIT" takes the
  // field from index 5, giving "AUDIT   : ".
  if (ACategory.size() >= kField.size()) return ACategory;
  return ACategory + kField.substr(ACategory.size());
}

void TLog::Log(const std::string& ABody, TDateTime ATimestamp,
               const std::vector<std::string>* AStrings) {
  if (!FEnabled.load()) return;
  // Stamped once, before the lock: retries keep the time, and threads racing for the lock may land
  // slightly out of stamp order.
  const std::string line = StampedLine(ABody, ATimestamp);
  std::string text = line + "\r\n";
  if (AStrings != nullptr) {
    for (const std::string& s : *AStrings)
      text += CutTextToBytes(EscapeControlCharacters(s), MaxLineBytes) + "\r\n";
    text += "\r\n";
  }

  bool succeeded = false;
  std::exception_ptr lastFailure;
  TLogEvent afterLog;
  TFileEndRepair repair;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // A listener that throws makes the attempt fail, but the entry already in the file is not
    // written a second time.
    bool inFile = false;
    std::string fileFailure;
    // If the append fails on attempt 1 and the listener throws on attempt 2, attempt 3 calls only
    // the listener, which may thus see a line more than once.
    for (int attempt = 1; attempt <= kAttempts && !succeeded; ++attempt) {
      try {
        if (!inFile) {
          try {
            FFile.Append(FPath, text, nullptr, &repair);
          } catch (const std::system_error& e) {
            fileFailure = e.code().message();
            throw;
          }
          // Trail health is told this flag, not succeeded, so a throwing listener does not count
          // as a lost entry.
          inFile = true;
        }
        if (FOnLog) FOnLog(line);
        succeeded = true;
      } catch (...) {
        lastFailure = std::current_exception();
        // Sleeps with FLock held, so a failing entry can delay other writers by two pauses, 20 ms.
        if (attempt < kAttempts) std::this_thread::sleep_for(kRetryDelay);
      }
    }
    // Reported inside the lock, so the report of a file follows its writes in order.
    ReportTrailWrite(FTrail.load(), FPath, inFile, fileFailure);
    if (FJournalMirror.load()) {
      // One write for the whole entry, so lines of other writers cannot land inside it.
      const std::string journal = JournalText(text, JournalPriority(ABody));
      std::fwrite(journal.data(), 1, journal.size(), stderr);
      std::fflush(stderr);
    }
    afterLog = FOnAfterLog;
    path = FPath;
  }
  // Said once the entry that found it is written, so that the warning follows in the file.
  if (repair.CutBytes > 0)
    LogWarning(lcTrailRepaired, TrailCutText(FTrail.load(), path, repair.CutBytes));
  if (repair.Shortened) ReportTrailShortened(FTrail.load(), path, repair.Found, repair.Expected);
  // Also reached when the entry is in the file but OnLog kept throwing; OnAfterLog is then not
  // called.
  if (!succeeded) {
    if (FEnableExceptions.load() && lastFailure) std::rethrow_exception(lastFailure);
    return;
  }
  if (!afterLog) return;
  try {
    afterLog(line);
  } catch (...) {
    if (FEnableExceptions.load()) throw;
  }
}

}  // namespace ovix
