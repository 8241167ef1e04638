#include "ImageArchive.h"

#include <algorithm>
#include <ctime>

#include <zlib.h>

#include "Platform.h"

namespace ovix {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraID = 0x0001;

constexpr std::uint16_t kMethodDeflate = 8;
// Bits 1 and 2 say which Deflate option made the data; 2 is "fast", what level 1 is.
constexpr std::uint16_t kFlagFastDeflate = 0x0004;
constexpr std::uint16_t kFlagUTF8Name = 0x0800;
// Version 2.0 for Deflate, 4.5 once ZIP64 fields are in use; "made by" says MS-DOS (host 0)
// with version 6.3, so that the external attributes of 0 read as "none" everywhere.
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionMadeBy = 63;

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
// Below this a picture's Deflate output (at most a few bytes per 16 KiB more than its input)
// cannot reach 4 GiB, so its sizes fit the classic fields; above it they are written as ZIP64.
constexpr std::uint64_t kZip64SizeLimit = 0xFF000000u;
// zlib counts its buffers in 32 bits.
constexpr std::uint64_t kDeflateStep = 1u << 30;

void Put16(std::string& AOut, std::uint16_t AValue) {
  AOut.push_back(static_cast<char>(AValue & 0xFF));
  AOut.push_back(static_cast<char>(AValue >> 8));
}
void Put32(std::string& AOut, std::uint32_t AValue) {
  Put16(AOut, static_cast<std::uint16_t>(AValue & 0xFFFF));
  Put16(AOut, static_cast<std::uint16_t>(AValue >> 16));
}
void Put64(std::string& AOut, std::uint64_t AValue) {
  Put32(AOut, static_cast<std::uint32_t>(AValue & kMax32));
  Put32(AOut, static_cast<std::uint32_t>(AValue >> 32));
}
void Patch32(std::string& AOut, std::size_t AAt, std::uint32_t AValue) {
  for (int i = 0; i < 4; ++i)
    AOut[AAt + static_cast<std::size_t>(i)] = static_cast<char>((AValue >> (8 * i)) & 0xFF);
}
std::uint32_t Low32(std::uint64_t AValue) {
  return AValue >= kMax32 ? kMax32 : static_cast<std::uint32_t>(AValue);
}

// The local time as the DOS date and time of a zip entry (two-second steps, 1980 to 2107).
void DOSDateTime(std::time_t ATime, std::uint16_t& ADate, std::uint16_t& ATimeOfDay) {
  std::tm tm{};
  if (!LocalTime(ATime, tm) || tm.tm_year < 80) {
    tm = std::tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  } else if (tm.tm_year > 207) {
    tm = std::tm{};
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  ADate =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  ATimeOfDay = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// A name with bytes beyond ASCII that form valid UTF-8 is marked as UTF-8; plain ASCII needs no
// mark, and anything else is left for the reader to take in its own code page.
bool IsUTF8BeyondASCII(const std::string& AName) {
  bool beyond = false;
  for (std::size_t i = 0; i < AName.size();) {
    const auto c = static_cast<unsigned char>(AName[i]);
    std::size_t length = 1;
    if (c >= 0x80) {
      beyond = true;
      if ((c & 0xE0) == 0xC0 && c >= 0xC2)
        length = 2;
      else if ((c & 0xF0) == 0xE0)
        length = 3;
      else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
        length = 4;
      else
        return false;
      if (i + length > AName.size()) return false;
      for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(AName[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return beyond;
}

}  // namespace

// One raw Deflate stream, kept from entry to entry so that its buffers are allocated once.
class TImageArchive::TDeflater {
 public:
  TDeflater() {
    // The largest hash table: at level 1 it finds more matches for about the same time.
    FReady = deflateInit2(&FStream, CompressionLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~TDeflater() {
    if (FReady) deflateEnd(&FStream);
  }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // Appends the compressed form of the bytes to AOut; false when zlib fails.
  bool Compress(const std::uint8_t* AData, std::uint64_t ASize, std::string& AOut) {
    if (!FReady || deflateReset(&FStream) != Z_OK) return false;
    std::size_t used = AOut.size();
    const uLong bound = deflateBound(&FStream, static_cast<uLong>(std::min(ASize, kDeflateStep)));
    AOut.resize(used + static_cast<std::size_t>(bound) + 64);
    std::uint64_t left = ASize;
    int status = Z_OK;
    do {
      if (used == AOut.size())
        AOut.resize(AOut.size() + std::max<std::size_t>(AOut.size() / 2, 65536));
      const std::uint64_t step = std::min(left, kDeflateStep);
      FStream.next_in = const_cast<Bytef*>(AData + (ASize - left));
      FStream.avail_in = static_cast<uInt>(step);
      FStream.next_out = reinterpret_cast<Bytef*>(AOut.data() + used);
      FStream.avail_out =
          static_cast<uInt>(std::min<std::uint64_t>(AOut.size() - used, kDeflateStep));
      status = deflate(&FStream, step == left ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return false;
      left -= step - FStream.avail_in;
      used = static_cast<std::size_t>(reinterpret_cast<char*>(FStream.next_out) - AOut.data());
    } while (status != Z_STREAM_END);
    AOut.resize(used);
    return true;
  }

 private:
  z_stream FStream{};
  bool FReady = false;
};

TImageArchive::TImageArchive() : FDeflater(std::make_unique<TDeflater>()) {}

TImageArchive::~TImageArchive() = default;

std::string TImageArchive::EntryName(int AFocal, const std::string& ASlideID, int AWell, int ARun) {
  std::string name("F");
  name.append(std::to_string(AFocal)).append("/").append(ASlideID);
  name.append("_WELL").append(std::to_string(AWell)).append("_RUN").append(std::to_string(ARun));
  return name.append(".jpeg");
}

bool TImageArchive::Add(const std::string& AName, TPicture APicture, std::time_t AModified) {
  if (FClosed) {
    FError = "zip archive already closed";
    return false;
  }
  if (AName.empty() || AName.size() > kMax16) {
    FError = "Invalid entry name: " + AName.substr(0, 64);
    return false;
  }
  if (HasName(AName)) {
    FError = DuplicateNameError;
    return false;
  }
  const TPicture picture = std::move(APicture);
  const std::uint8_t* data = picture ? picture->data() : nullptr;
  const std::uint64_t size = picture ? picture->size() : 0;

  const bool zip64Sizes = size >= kZip64SizeLimit;
  const bool zip64Offset = FOffset >= kMax32;
  const std::uint16_t version = zip64Sizes || zip64Offset ? kVersionZip64 : kVersionDeflate;
  const std::uint16_t flags =
      static_cast<std::uint16_t>(kFlagFastDeflate | (IsUTF8BeyondASCII(AName) ? kFlagUTF8Name : 0));
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  DOSDateTime(AModified, date, time);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));

  const std::size_t headerAt = FPending.size();
  Put32(FPending, kLocalHeaderSignature);
  Put16(FPending, version);
  Put16(FPending, flags);
  Put16(FPending, kMethodDeflate);
  Put16(FPending, time);
  Put16(FPending, date);
  Put32(FPending, crc);
  const std::size_t sizesAt = FPending.size();
  Put32(FPending, 0);  // compressed size, known below
  Put32(FPending, zip64Sizes ? kMax32 : static_cast<std::uint32_t>(size));
  Put16(FPending, static_cast<std::uint16_t>(AName.size()));
  Put16(FPending, zip64Sizes ? 20 : 0);
  FPending.append(AName);
  std::size_t zip64At = 0;
  if (zip64Sizes) {
    Put16(FPending, kZip64ExtraID);
    Put16(FPending, 16);
    Put64(FPending, size);
    zip64At = FPending.size();
    Put64(FPending, 0);  // compressed size, known below
  }
  const std::size_t dataAt = FPending.size();
  if (!FDeflater->Compress(data, size, FPending)) {
    FPending.resize(headerAt);
    FError = "Deflate failed for " + AName;
    return false;
  }
  const std::uint64_t compressed = FPending.size() - dataAt;
  if (zip64Sizes) {
    Patch32(FPending, sizesAt, kMax32);
    Patch32(FPending, zip64At, static_cast<std::uint32_t>(compressed & kMax32));
    Patch32(FPending, zip64At + 4, static_cast<std::uint32_t>(compressed >> 32));
  } else {
    Patch32(FPending, sizesAt, static_cast<std::uint32_t>(compressed));
  }

  // The directory names only the ZIP64 fields whose classic field overflowed, in their order.
  std::string extra;
  if (zip64Sizes) {
    Put64(extra, size);
    Put64(extra, compressed);
  }
  if (zip64Offset) Put64(extra, FOffset);
  std::string& d = FDirectory;
  FRecordOfName.emplace(std::hash<std::string>{}(AName), d.size());
  Put32(d, kDirectorySignature);
  Put16(d, kVersionMadeBy);
  Put16(d, version);
  Put16(d, flags);
  Put16(d, kMethodDeflate);
  Put16(d, time);
  Put16(d, date);
  Put32(d, crc);
  Put32(d, zip64Sizes ? kMax32 : static_cast<std::uint32_t>(compressed));
  Put32(d, zip64Sizes ? kMax32 : static_cast<std::uint32_t>(size));
  Put16(d, static_cast<std::uint16_t>(AName.size()));
  Put16(d, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
  Put16(d, 0);  // comment
  Put16(d, 0);  // disk
  Put16(d, 0);  // internal attributes
  Put32(d, 0);  // external attributes: none
  Put32(d, zip64Offset ? kMax32 : static_cast<std::uint32_t>(FOffset));
  d.append(AName);
  if (!extra.empty()) {
    Put16(d, kZip64ExtraID);
    Put16(d, static_cast<std::uint16_t>(extra.size()));
    d.append(extra);
  }

  FOffset += FPending.size() - headerAt;
  ++FEntries;
  return true;
}

bool TImageArchive::HasName(const std::string& AName) const {
  // In a directory record the name's length is at byte 28 and the name itself at byte 46.
  const auto [from, to] = FRecordOfName.equal_range(std::hash<std::string>{}(AName));
  for (auto it = from; it != to; ++it) {
    const std::size_t at = it->second;
    const std::size_t length =
        static_cast<unsigned char>(FDirectory[at + 28]) |
        static_cast<std::size_t>(static_cast<unsigned char>(FDirectory[at + 29])) << 8;
    if (length == AName.size() && FDirectory.compare(at + 46, length, AName) == 0) return true;
  }
  return false;
}

void TImageArchive::TakeWritten(std::string& APiece) {
  if (APiece.empty())
    APiece.swap(FPending);
  else
    APiece.append(FPending);
  FPending.clear();
  FPending.shrink_to_fit();
}

bool TImageArchive::Close(std::string& AArchive) {
  if (FClosed) {
    FError = "zip archive already closed";
    return false;
  }
  FClosed = true;
  const std::uint64_t directoryAt = FOffset;
  const std::uint64_t directorySize = FDirectory.size();
  FPending.append(FDirectory);
  FDirectory = std::string();
  FRecordOfName = {};

  const bool zip64 = FEntries >= kMax16 || directoryAt >= kMax32 || directorySize >= kMax32;
  if (zip64) {
    const std::uint64_t zip64EndAt = directoryAt + directorySize;
    Put32(FPending, kZip64EndSignature);
    Put64(FPending, 44);  // the size of the rest of this record
    Put16(FPending, kVersionMadeBy);
    Put16(FPending, kVersionZip64);
    Put32(FPending, 0);  // this disk
    Put32(FPending, 0);  // the directory's disk
    Put64(FPending, FEntries);
    Put64(FPending, FEntries);
    Put64(FPending, directorySize);
    Put64(FPending, directoryAt);
    Put32(FPending, kZip64LocatorSignature);
    Put32(FPending, 0);
    Put64(FPending, zip64EndAt);
    Put32(FPending, 1);  // disks in all
  }
  Put32(FPending, kEndSignature);
  Put16(FPending, 0);
  Put16(FPending, 0);
  const std::uint16_t entries = FEntries >= kMax16 ? kMax16 : static_cast<std::uint16_t>(FEntries);
  Put16(FPending, entries);
  Put16(FPending, entries);
  Put32(FPending, Low32(directorySize));
  Put32(FPending, Low32(directoryAt));
  Put16(FPending, 0);  // comment
  AArchive.clear();
  TakeWritten(AArchive);
  return true;
}

}  // namespace ovix
