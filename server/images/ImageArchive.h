#pragma once

// The zip archive of the all-images route, built wholly in memory on libzip.
//
// Each picture is handed over with its entry and released the moment libzip has compressed it
// into the archive, so the process holds the archive plus the pictures not yet written, never
// two copies of all of them. The archive is written straight into the string that becomes the
// response body; no temporary file is used.
//
// Not thread-safe: one archive belongs to one request on one connection thread.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct zip;
struct zip_source;

namespace ovix {

class TReleasedMemory;

class TImageArchive {
 public:
  using TPicture = std::shared_ptr<const std::vector<std::uint8_t>>;

  TImageArchive();
  ~TImageArchive();
  TImageArchive(const TImageArchive&) = delete;
  TImageArchive& operator=(const TImageArchive&) = delete;

  // The entry name of one picture: "F" + focal value + "/" + slide ID + "_WELL" + well + "_RUN"
  // + run + ".jpeg", numbers in decimal without leading zeros, the focal value with its sign.
  static std::string EntryName(int AFocal, const std::string& ASlideID, int AWell, int ARun);

  // Adds one Deflate-compressed entry with AModified as its time and no file attributes. The
  // archive keeps APicture only until the entry is written; the caller should drop its own
  // reference. A null or empty picture gives an empty entry. False when libzip refuses the
  // entry (Error() says why).
  [[nodiscard]] bool Add(const std::string& AName, TPicture APicture, std::time_t AModified);

  // Writes the archive and moves it into AArchive. False on failure (Error() says why); the
  // archive cannot be used afterwards either way.
  [[nodiscard]] bool Close(std::string& AArchive);

  const std::string& Error() const { return FError; }

  // The Deflate level: pictures are JPEG and hardly shrink, so the fastest level costs least.
  static constexpr int CompressionLevel = 1;

 private:
  struct TSink;
  std::unique_ptr<TSink> FSink;
  std::unique_ptr<TReleasedMemory> FReleased;
  zip* FArchive = nullptr;
  std::uint64_t FExpectedSize = 0;
  std::string FError;
};

}  // namespace ovix
