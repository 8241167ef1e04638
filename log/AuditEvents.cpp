#include "AuditEvents.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "ApiVocabulary.h"
#include "Clock.h"
#include "DateTime.h"
#include "LogCodes.h"
#include "Paths.h"
#include "Platform.h"
#include "Text.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

// Counts the first try too: three attempts with two pauses between them, so a failing group sleeps
// 20 ms in total.
constexpr int kAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(10);
constexpr std::string_view kExtension = ".jsonl";

using TJSON = nlohmann::ordered_json;

struct TRouteCode {
  std::string_view Route;
  int Code;
};

// The codes the handlers write into the daily audit files, by route.
constexpr TRouteCode kRouteCodes[] = {
    {ApiRoute::PostPatient, acPatients},
    {ApiRoute::GetPatient, acPatients},
    {ApiRoute::GetPatients, acPatients},
    {ApiRoute::GetOngoingPatients, acPatients},
    {ApiRoute::PostTreatment, acTreatments},
    {ApiRoute::GetTreatment, acTreatments},
    {ApiRoute::GetEmbryoFate, acFatesAndOutcomes},
    {ApiRoute::PostOutcome, acFatesAndOutcomes},
    {ApiRoute::GetEmbryoID, acEmbryos},
    {ApiRoute::GetEmbryoDetails, acEmbryos},
    {ApiRoute::GetEmbryoData, acEmbryos},
    {ApiRoute::GetImage, acImages},
    {ApiRoute::GetLastImage, acImages},
    {ApiRoute::GetAllImages, acImages},
    {ApiRoute::GetImageTime, acImages},
    {ApiRoute::GetImageRuns, acImages},
    {ApiRoute::GetAnnotation, acAnnotations},
    {ApiRoute::GetEvaluation, acEvaluations},
    {ApiRoute::GetOxaScore, acEvaluations},
    {ApiRoute::GetBarcodeInfo, acBarcodes},
    {ApiRoute::GetSystemInfo, acSystemInfo},
    {ApiRoute::GetTransfers, acTransfers},
    {ApiRoute::GetTransferInfo, acTransfers},
    {ApiRoute::GetFertilizationTime, acFertilizationTime},
};

// "yyyy-mm-dd" of a day file name, or nullopt for any other name.
std::optional<std::string> DayOfFileName(const std::string& AName) {
  // With the length fixed at 16 characters, the first ten are everything before the extension, so
  // a name with a suffix after the day is refused.
  if (AName.size() != 10 + kExtension.size() || !AName.ends_with(kExtension)) return std::nullopt;
  const std::string day = AName.substr(0, 10);
  TDateTime ignored = 0;
  if (!TryParseDateISO(day, ignored)) return std::nullopt;
  return day;
}

// Exists without Empty and without LastLine means that the file has content but no complete line,
// or that reading it failed.
struct TTail {
  bool Exists = false;
  bool Empty = true;
  bool EndsWithLineEnd = false;
  std::optional<std::string> LastLine;  // the last complete line
};

// Reads backwards from the end, so a long day file costs only its last line.
TTail ReadTail(const std::string& AFileName) {
  TTail tail;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(AFileName, ec)) return tail;  // a folder reads as none
  std::ifstream in(AFileName, std::ios::binary | std::ios::ate);
  if (!in) return tail;
  tail.Exists = true;
  const std::streamoff size = in.tellg();
  if (size <= 0) return tail;
  tail.Empty = false;
  std::string buffer;
  std::streamoff start = size;
  constexpr std::streamoff kChunk = 4096;
  // Grows the buffer from the end until it holds two line ends (or the whole file).
  for (;;) {
    // For a file of 10000 bytes the reads start at 5904, 1808 and 0, the last one being only 1808
    // bytes long.
    const std::streamoff from = std::max<std::streamoff>(0, start - kChunk);
    std::string chunk(static_cast<std::size_t>(start - from), '\0');
    in.seekg(from);
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A failed read counts as a file with content and no line end, so a writer starts its text
    // with a line end of its own.
    if (!in) return TTail{true, false, false, std::nullopt};
    buffer.insert(0, chunk);
    start = from;
    // Chunks go in at the front, so the last byte of the buffer is the last byte of the file in
    // every round.
    tail.EndsWithLineEnd = buffer.back() == '\n';
    // The end of the last complete line, and the line end before it.
    const std::size_t end = buffer.rfind('\n');
    if (end == std::string::npos) {
      if (start == 0) return tail;  // no complete line at all
      continue;
    }
    // A line end at position 0 has nothing before it, and end - 1 would wrap around to a huge
    // position.
    const std::size_t before = end == 0 ? std::string::npos : buffer.rfind('\n', end - 1);
    if (before != std::string::npos) {
      // In "a\nb\nc" the line ends are at 1 and 3, so the result is "b"; the unfinished "c" is
      // passed over.
      tail.LastLine = buffer.substr(before + 1, end - before - 1);
      return tail;
    }
    // The whole file is in the buffer and has a single line end, so its first line is also its
    // last complete one.
    if (start == 0) {
      tail.LastLine = buffer.substr(0, end);
      return tail;
    }
  }
}

// The latest day file of the folder dated before ADay that holds a complete line, with its last
// line.
std::optional<std::pair<std::string, std::string>> PreviousDayFile(const std::string& AFolder,
                                                                   const std::string& ADay) {
  std::vector<std::string> earlier;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(AFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    const std::optional<std::string> day = DayOfFileName(name);
    // Days written as yyyy-mm-dd order as text just as they do as dates, which the sort below
    // relies on too.
    if (day && *day < ADay) earlier.push_back(name);
  }
  std::sort(earlier.begin(), earlier.end());
  // Starts at the latest day and goes back past files that are empty or hold only an unfinished
  // line, since these offer nothing to chain to.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    const std::string file = IncludeTrailingPathDelimiter(AFolder) + *it;
    const TTail tail = ReadTail(file);
    if (tail.LastLine) return std::make_pair(file, *tail.LastLine);
  }
  return std::nullopt;
}

// A JSON string: quotes, backslashes and control characters (DEL and C1 included) escaped, and
// every byte that is not part of valid UTF-8 (outside input: user names, paths) written as U+FFFD.
void AppendJSONString(std::string& AOut, std::string_view AText) {
  static constexpr char kHex[] = "0123456789abcdef";
  AOut.push_back('"');
  for (std::size_t i = 0; i < AText.size();) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      AOut.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        AOut.append("\\\"");
        ++i;
        continue;
      case '\\':
        AOut.append("\\\\");
        ++i;
        continue;
      case '\n':
        AOut.append("\\n");
        ++i;
        continue;
      case '\r':
        AOut.append("\\r");
        ++i;
        continue;
      case '\t':
        AOut.append("\\t");
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      AOut.append("\\u00").push_back(kHex[c >> 4]);
      AOut.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    // C1 controls too, which JSON would let through raw: whoever reads the file on a terminal
    // must not get a client's escape sequences.
    if (c == 0xC2 && i + 1 < AText.size() && static_cast<unsigned char>(AText[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(AText[i + 1]) >= 0x80) {
      const auto code = static_cast<unsigned char>(AText[i + 1]);
      AOut.append("\\u00").push_back(kHex[code >> 4]);
      AOut.push_back(kHex[code & 15]);
      i += 2;
      continue;
    }
    const std::size_t length = UTF8SequenceLength(AText.substr(i));
    if (length == 0) {
      AOut.append("\xEF\xBF\xBD");
      ++i;
    } else {
      AOut.append(AText.substr(i, length));
      i += length;
    }
  }
  AOut.push_back('"');
}

// To the microsecond, in the shortest form that reads back the same (2.69, 0.5, 12).
std::string MillisecondsText(double AMs) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(AMs)) return "null";
  char text[32];
  // 2.6904 is rounded to 2690 thousandths and written as 2.69. The shortest form of a double takes
  // at most 24 characters, so the buffer is large enough and the error code needs no check.
  const auto result = std::to_chars(text, text + sizeof text, std::round(AMs * 1000.0) / 1000.0);
  return std::string(text, result.ptr);
}

// Lower case only, as Sha256Hex writes it. VerifyFile applies this to the first line of a chain as
// well, so AuditChainStart has to have the same form.
bool IsHashText(const std::string& AText) {
  return AText.size() == 64 && std::all_of(AText.begin(), AText.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Fetched once: looking the digest up on every call costs as much as the digest itself.
const EVP_MD* Sha256() {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return sha256;
}

std::string HexText(const unsigned char* ADigest, unsigned int ALength) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * ALength, '0');
  for (unsigned int i = 0; i < ALength; ++i) {
    text[2 * i] = kHex[ADigest[i] >> 4];
    text[2 * i + 1] = kHex[ADigest[i] & 15];
  }
  return text;
}

}  // namespace

std::string Sha256Hex(std::string_view AData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Sha256() == nullptr ||
      EVP_Digest(AData.data(), AData.size(), digest, &length, Sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  return HexText(digest, length);
}

std::string HmacSha256Hex(std::string_view AKey, std::string_view AData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Sha256() == nullptr || HMAC(Sha256(), AKey.data(), static_cast<int>(AKey.size()),
                                  reinterpret_cast<const unsigned char*>(AData.data()),
                                  AData.size(), digest, &length) == nullptr)
    throw std::runtime_error("HMAC-SHA-256 is not available");
  return HexText(digest, length);
}

std::string ChainHash(std::string_view AKey, std::string_view ALine) {
  return AKey.empty() ? Sha256Hex(ALine) : HmacSha256Hex(AKey, ALine);
}

// ---- Records ----

const char* TAuditRecords::KindName(TKind AKind) {
  switch (AKind) {
    case rkPatientIDx: return ApiKey::PatientIDx;
    case rkPatientID: return ApiKey::PatientID;
    case rkTreatmentName: return ApiKey::TreatmentName;
    case rkEmbryoID: return ApiKey::EmbryoID;
    case rkSlideID: return "SlideID";
    case rkBarcode: return "Barcode";
  }
  return "";
}

// Keeps each value once, in the order of first arrival, and ignores empty ones. FSeen is a hash
// table with open addressing beside the list: a slot holds the value's index in FValues plus one,
// and 0 marks a free slot.
void TAuditRecords::Add(TKind AKind, std::string_view AValue) {
  if (AValue.empty()) return;
  std::vector<std::string>& values = FValues[AKind];
  // The table stays at most half full, so the probing below always meets a free slot and ends.
  // With 16 slots eight values fit; the ninth makes it grow to 32 first.
  if (2 * (values.size() + 1) > FSeen[AKind].size()) Grow(AKind);
  std::vector<std::uint32_t>& seen = FSeen[AKind];
  // The mask replaces a modulo and works only because the table size is a power of two.
  const std::size_t mask = seen.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(AValue)&mask;; at = (at + 1) & mask) {
    if (seen[at] == 0) {
      values.emplace_back(AValue);
      seen[at] = static_cast<std::uint32_t>(values.size());
      return;
    }
    if (values[seen[at] - 1] == AValue) return;
  }
}

void TAuditRecords::Grow(TKind AKind) {
  std::vector<std::uint32_t>& seen = FSeen[AKind];
  const std::vector<std::string>& values = FValues[AKind];
  // Starts at 16 and doubles, which keeps the size a power of two. Clearing the slots loses
  // nothing, as they are rebuilt from FValues.
  seen.assign(std::max<std::size_t>(16, 2 * seen.size()), 0);
  const std::size_t mask = seen.size() - 1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values are already distinct, so a free slot is all that is looked for; nothing has to be
    // compared.
    std::size_t at = std::hash<std::string_view>{}(values[i]) & mask;
    while (seen[at] != 0) at = (at + 1) & mask;
    seen[at] = static_cast<std::uint32_t>(i + 1);
  }
}

bool TAuditRecords::Empty() const {
  return std::all_of(FValues.begin(), FValues.end(), [](const auto& v) { return v.empty(); });
}

// A route not in the table has no code, which EventMembers writes as null when the caller passes
// it on.
std::optional<int> AuditCodeOfRoute(std::string_view ARoute) {
  for (const TRouteCode& row : kRouteCodes)
    if (row.Route == ARoute) return row.Code;
  return std::nullopt;
}

// ---- Writer ----

TAuditEvents::TAuditEvents(const std::string& AFolder, int ADaysToKeep, const std::string& AKeyFile)
    : FFolder(IncludeTrailingPathDelimiter(AFolder)),
      FDaysToKeep(ADaysToKeep),
      FAppend(TTrail::AuditEvents, [this](const TChainState& ABefore, bool ACut) {
        FPrev = ABefore.Prev;
        FNeedsLineEnd = ACut ? ABefore.NeedsLineEnd : true;
      }) {
  // A folder that cannot be created only means that lines are lost, and reported, later.
  ForceDirectories(FFolder);
  // Without its key no line can be chained as the operator asked: each is lost, and reported,
  // rather than written with a chain that would not verify.
  if (!AKeyFile.empty()) ReadAuditKey(AKeyFile, FKey, FKeyFailure);
}

std::string TAuditEvents::FileNameOfDay(std::string_view ADay) const {
  return FFolder + std::string(ADay) + std::string(kExtension);
}

// The time is UTC. Its first ten characters are the day that WriteQueued uses to group events and
// name files, so the layout must not change alone.
std::string TAuditEvents::EventTime(std::chrono::system_clock::time_point ATime) {
  using namespace std::chrono;
  // floor rounds towards the earlier moment, so the rest within the day is never negative. A rest
  // of 3723004 ms prints as 01:02:03.004.
  const auto ms = floor<milliseconds>(ATime);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

std::string TAuditEvents::EventLine(const TAuditEvent& AEvent, const std::string& ATime,
                                    std::string_view APrev) {
  return JoinedLine(ATime, EventMembers(AEvent), APrev);
}

// Written by hand in the fixed member order: a JSON object model would cost more than the rest
// of the event together.
std::string TAuditEvents::EventMembers(const TAuditEvent& AEvent) {
  // The result begins with a comma and has no braces: it is the middle part of a line, which
  // JoinedLine completes. Absent values are written as null, so every line has the same members in
  // the same order.
  std::string line;
  line.reserve(256);
  const auto text = [&line](const char* AName, const std::optional<std::string>& AValue) {
    line.append(",\"").append(AName).append("\":");
    if (AValue)
      AppendJSONString(line, *AValue);
    else
      line.append("null");
  };
  // Takes text that is already valid JSON and adds neither quotes nor escapes, so strings must go
  // through the function above.
  const auto number = [&line](const char* AName, std::optional<std::string> AValue) {
    line.append(",\"").append(AName).append("\":").append(AValue ? *AValue : "null");
  };
  text("user", AEvent.User);
  text("client", AEvent.Client);
  text("route", AEvent.Route);
  number("code", AEvent.Code ? std::optional(std::to_string(*AEvent.Code)) : std::nullopt);
  number("status", std::to_string(AEvent.Status));
  text("reason", AEvent.Reason);
  line.append(",\"records\":");
  if (AEvent.Records.Empty()) {
    line.append("null");
  } else {
    // The first kind that has values opens the object and later ones follow a comma, as in
    // {"Barcode":["A","B"]}. Since Records is not empty here, the brace is sure to be opened
    // before it is closed.
    char separator = '{';
    for (int kind = 0; kind < TAuditRecords::KindCount; ++kind) {
      const auto k = static_cast<TAuditRecords::TKind>(kind);
      const std::vector<std::string>& values = AEvent.Records.Values(k);
      if (values.empty()) continue;
      line.push_back(separator);
      separator = ',';
      AppendJSONString(line, TAuditRecords::KindName(k));
      line.push_back(':');
      for (std::size_t i = 0; i < values.size(); ++i) {
        line.push_back(i == 0 ? '[' : ',');
        AppendJSONString(line, values[i]);
      }
      line.push_back(']');
    }
    line.push_back('}');
  }
  number("bytes", AEvent.Bytes ? std::optional(std::to_string(*AEvent.Bytes)) : std::nullopt);
  number("ms", AEvent.Ms ? std::optional(MillisecondsText(*AEvent.Ms)) : std::nullopt);
  return line;
}

std::string TAuditEvents::JoinedLine(const std::string& ATime, std::string_view AMembers,
                                     std::string_view APrev) {
  std::string line;
  line.reserve(AMembers.size() + ATime.size() + APrev.size() + 24);
  AppendJoinedLine(line, ATime, AMembers, APrev);
  return line;
}

void TAuditEvents::AppendJoinedLine(std::string& AOut, const std::string& ATime,
                                    std::string_view AMembers, std::string_view APrev) {
  AOut.append("{\"time\":");
  AppendJSONString(AOut, ATime);
  AOut.append(AMembers);
  AOut.append(",\"prev\":");
  AppendJSONString(AOut, APrev);
  AOut.push_back('}');
}

void TAuditEvents::StartChain(const std::string& ADay) {
  FCurrentDay = ADay;
  const TTail tail = ReadTail(FileNameOfDay(ADay));
  FNeedsLineEnd = tail.Exists && !tail.Empty && !tail.EndsWithLineEnd;
  if (tail.LastLine) {
    FPrev = ChainHash(FKey, *tail.LastLine);
  } else if (const auto previous = PreviousDayFile(FFolder, ADay)) {
    FPrev = ChainHash(FKey, previous->second);
  } else {
    FPrev = std::string(AuditChainStart);
  }
}

void TAuditEvents::DeleteOldFiles(const std::string& AEndingDay) {
  if (FDaysToKeep < 0) return;  // the operator keeps every day
  TDateTime ending = 0;
  if (!TryParseDateISO(AEndingDay, ending)) return;
  // Counted in days, with the ending day included: if the 10th ends and 3 days are kept, the
  // cutoff is the 7th, which goes with everything older, while the 8th to the 10th stay.
  const TDateTime cutoff = ending - FDaysToKeep;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::optional<std::string> day = DayOfFileName(it->path().filename().string());
    TDateTime date = 0;
    // Files not named after a day are left alone, whatever their age.
    if (!day || !TryParseDateISO(*day, date) || date > cutoff) continue;
    std::error_code removeError;
    std::filesystem::remove(it->path(), removeError);  // skipped silently when it fails
  }
}

void TAuditEvents::UseDayFile(TAppend::TPlacing& APlacing, const std::string& ADay,
                              const TAppend::TSeen& ASeen) {
  if (FCurrentDay.empty()) {
    StartChain(ADay);
  } else if (ADay != FCurrentDay) {
    DeleteOldFiles(FCurrentDay);  // still measured from the day that ends
    FCurrentDay = ADay;
  }
  const std::string file = FileNameOfDay(ADay);
  for (int attempt = 1;; ++attempt) {
    try {
      if (APlacing.Use(file, &ASeen)) {
        // Opened anew (first use, a new day, or the file was moved, deleted or replaced): how
        // it ends decides whether the next line must begin one of its own.
        const TTail tail = ReadTail(file);
        FNeedsLineEnd = tail.Exists && !tail.Empty && !tail.EndsWithLineEnd;
      }
      return;
    } catch (const std::system_error&) {
      if (attempt == kAttempts) throw;
      std::this_thread::sleep_for(kRetryDelay);
      ForceDirectories(FFolder);  // the folder may have been removed meanwhile
    }
  }
}

bool TAuditEvents::Write(const TAuditEvent& AEvent) {
  if (!FKeyFailure.empty()) {
    ReportTrailWrite(TTrail::AuditEvents, FileNameOfDay(EventTime(ClockNow()).substr(0, 10)), false,
                     FKeyFailure);
    return false;
  }
  // What does not depend on the lines before is made here, outside the lock; under it only time
  // and chain are put around it.
  const std::string members = EventMembers(AEvent);
  // The day file most likely; a day that changes meanwhile is looked at under the lock instead.
  const TAppend::TSeen seen = FAppend.Look(FileNameOfDay(EventTime(ClockNow()).substr(0, 10)));
  std::string file;
  std::string failure;
  const TAppend::TTicket ticket = FAppend.Place([&](TAppend::TPlacing& APlacing) {
    const std::string time = EventTime(ClockNow());
    const std::string day = time.substr(0, 10);
    file = FileNameOfDay(day);
    try {
      UseDayFile(APlacing, day, seen);
    } catch (const std::system_error& e) {
      failure = e.code().message();
      return TAppend::TTicket();
    }
    TChainState before{FPrev, FNeedsLineEnd};
    std::string text;
    text.reserve(members.size() + time.size() + FPrev.size() + 32);
    if (FNeedsLineEnd) text.push_back('\n');
    const std::size_t start = text.size();
    AppendJoinedLine(text, time, members, FPrev);
    FPrev = ChainHash(FKey, std::string_view(text).substr(start));
    FNeedsLineEnd = false;
    text.push_back('\n');
    return APlacing.Place(std::move(text), std::move(before));
  });
  if (!ticket) {
    ReportTrailWrite(TTrail::AuditEvents, file, false, failure);
    return false;
  }
  return FAppend.Complete(ticket).Written;
}

bool TAuditEvents::Probe() {
  if (!FKeyFailure.empty()) return false;
  bool writable = false;
  FAppend.Alone([&] {
    ForceDirectories(FFolder);
    try {
      AppendToLogFile(FileNameOfDay(EventTime(ClockNow()).substr(0, 10)), {});
      writable = true;
    } catch (const std::system_error&) {
    }
  });
  return writable;
}

// ---- Verification ----

std::optional<std::string> LastLineOf(const std::string& AFileName, bool* AEndsWithLineEnd) {
  const TTail tail = ReadTail(AFileName);
  if (AEndsWithLineEnd != nullptr) *AEndsWithLineEnd = tail.EndsWithLineEnd;
  return tail.LastLine;
}

namespace {

// The day files of a folder, by date.
std::vector<std::string> DayFilesOf(const std::string& AFolder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathOf(AFolder), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = PathText(it->path().filename());
    if (DayOfFileName(name)) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  for (std::string& name : files) name = IncludeTrailingPathDelimiter(AFolder) + name;
  return files;
}

bool SameCharacter(char A, char B) {
#ifdef _WIN32
  // Windows matches names regardless of case, as its own patterns do.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(A) == lower(B);
#else
  return A == B;
#endif
}

// Checks one file; its result lines go to AOut.
bool VerifyFile(const std::string& AFile, std::string_view AKey, std::ostream& AOut) {
  std::ifstream in(PathOf(AFile), std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(PathOf(AFile), ec)) {
    AOut << AFile << ": cannot be read\n";
    return false;
  }
  const std::filesystem::path path = PathOf(AFile);
  const std::string folder = path.has_parent_path() ? PathText(path.parent_path()) : ".";
  const std::optional<std::string> day = DayOfFileName(PathText(path.filename()));
  std::optional<std::pair<std::string, std::string>> previous;
  if (day) previous = PreviousDayFile(folder, *day);

  bool intact = true;
  std::string note;
  std::string expected;  // hash of the line before; empty before the first line
  // While lines are broken in a row: the hash the first of them should have continued, so that
  // a line inserted (or a fragment left by a crash) is reported once, not again at the line
  // after it, which still continues the chain from before it.
  std::optional<std::string> anchor;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const bool hadLineEnd = !in.eof();
    const auto broken = [&](const std::string& AWhy) {
      AOut << AFile << ": line " << number << ": " << AWhy << "\n";
      intact = false;
    };
    bool suspect = false;
    std::string wanted = expected;  // what this line's prev must be
    const TJSON event = TJSON::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("prev") || !event["prev"].is_string() ||
        !IsHashText(event["prev"].get<std::string>())) {
      broken("not an audit event line");
      suspect = true;
      if (number == 1)
        wanted = previous ? ChainHash(AKey, previous->second) : std::string(AuditChainStart);
    } else {
      const std::string prev = event["prev"].get<std::string>();
      if (number == 1) {
        if (previous) {
          wanted = ChainHash(AKey, previous->second);
          if (prev != wanted) {
            broken("prev does not match the last line of " + previous->first +
                   (AKey.empty() ? " (lines were removed or changed at the day change)"
                                 : " (lines were removed or changed at the day change, or the "
                                   "key is not the one they were written with)"));
            suspect = true;
          }
        } else if (prev != AuditChainStart) {
          note =
              "; its first line continues a chain of an earlier file that is not there (not "
              "checked)";
        }
      } else if (prev != expected && !(anchor && prev == *anchor)) {
        broken("prev does not match line " + std::to_string(number - 1) +
               (AKey.empty() ? " (that line was changed, or lines were removed or inserted "
                               "before this one)"
                             : " (that line was changed, or lines were removed or inserted "
                               "before this one, or the key is not the one it was written with)"));
        suspect = true;
      }
    }
    if (!hadLineEnd) broken("the line has no line end (cut off, or added by hand)");
    if (!suspect)
      anchor.reset();
    else if (!anchor)
      anchor = wanted;
    expected = ChainHash(AKey, line);
  }
  if (number == 0 && previous) {
    // The server makes a day file for the events of its day, and the chain ran the day before.
    AOut << AFile << ": no events, but " << previous->first
         << " before it holds events (its lines were removed)\n";
    return false;
  }
  if (!intact) return false;
  AOut << AFile << ": " << number << (number == 1 ? " event" : " events") << ", chain intact"
       << note << "\n";
  return true;
}

}  // namespace

bool ReadAuditKey(const std::string& AFileName, std::string& AKey, std::string& AError) {
  std::ifstream in(PathOf(AFileName), std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(PathOf(AFileName), ec)) {
    AError = "the audit key file " + AFileName + " cannot be read";
    return false;
  }
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    AError = "the audit key file " + AFileName + " cannot be read";
    return false;
  }
  // A key written by an editor or by "openssl rand -hex 32 > file" ends with a line end.
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (key.empty()) {
    AError = "the audit key file " + AFileName + " holds no key";
    return false;
  }
  AKey = std::move(key);
  return true;
}

bool ExpandAuditEventArguments(const std::vector<std::string>& AArguments,
                               std::vector<std::string>& AFiles, std::ostream& AOut) {
  bool found = true;
  for (const std::string& argument : AArguments) {
    std::error_code ec;
    const std::filesystem::path path = PathOf(argument);
    if (std::filesystem::is_directory(path, ec)) {
      const std::vector<std::string> files = DayFilesOf(argument);
      if (files.empty()) {
        AOut << argument << ": no audit event files (yyyy-mm-dd.jsonl) in this folder\n";
        found = false;
      }
      AFiles.insert(AFiles.end(), files.begin(), files.end());
      continue;
    }
    std::size_t split = argument.size();
    while (split > 0 && !IsPathDelimiter(argument[split - 1])) --split;
    const std::string pattern = argument.substr(split);
    if (pattern.find_first_of("*?") == std::string::npos || std::filesystem::exists(path, ec)) {
      AFiles.push_back(argument);  // checked, or said unreadable, as it is
      continue;
    }
    const std::string folder = argument.substr(0, split);
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(PathOf(folder.empty() ? "." : folder), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (!it->is_regular_file(typeError)) continue;
      std::string name = PathText(it->path().filename());
      if (MatchesNamePattern(name, pattern)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      AOut << argument << ": no file matches\n";
      found = false;
    }
    for (const std::string& name : names) AFiles.push_back(folder + name);
  }
  return found;
}

bool MatchesNamePattern(std::string_view AName, std::string_view APattern) {
  // Backtracks to the last "*" only: linear enough for file names.
  std::size_t n = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < AName.size()) {
    if (p < APattern.size() && APattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < APattern.size() &&
               (APattern[p] == '?' || SameCharacter(APattern[p], AName[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < APattern.size() && APattern[p] == '*') ++p;
  return p == APattern.size();
}

bool VerifyAuditEvents(const std::vector<std::string>& AFiles, std::ostream& AOut,
                       std::string_view AKey) {
  bool intact = true;
  for (const std::string& file : AFiles) intact = VerifyFile(file, AKey, AOut) && intact;
  return intact;
}

}  // namespace ovix
