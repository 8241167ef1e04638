#pragma once

// The zip archive of the all-images route, written front to back as the entries come.
//
// Each picture is compressed and written as its entry (local header, then the data) the moment
// it is added and let go at once; the archive keeps only the central directory, which it writes
// at the close. The bytes written so far can be taken out piece by piece (TakeWritten) and sent
// while the next pictures are still being read, so a request holds one picture and its
// compressed form at a time, whatever the size of the archive. Taken by nobody, the bytes add up
// and Close hands over the whole archive.
//
// The result is a standard zip archive: Deflate (method 8) entries with their sizes and CRC-32
// in the local header (a picture is whole in memory before its header is written, so no data
// descriptor is needed), DOS modification times and no file attributes. Past 4 GiB or 65,535
// entries the ZIP64 records are added where the classic fields overflow.
//
// Not thread-safe: one archive belongs to one request on one connection thread.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovix {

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

  // Writes one Deflate-compressed entry with AModified (local time) as its time and no file
  // attributes, and lets go of APicture before returning; the caller should drop its own
  // reference. A null or empty picture gives an empty entry. False when the entry is refused
  // (a name already in the archive, an archive already closed, the compressor failing); Error()
  // says why, and the archive can take further entries.
  [[nodiscard]] bool Add(const std::string& AName, TPicture APicture, std::time_t AModified);

  // Moves the bytes written since the last call to the end of APiece.
  void TakeWritten(std::string& APiece);
  // Bytes written and not yet taken.
  std::size_t PendingBytes() const { return FPending.size(); }

  // Writes the central directory and the end records, then moves every byte not yet taken into
  // AArchive (the whole archive when nothing was taken). False when the archive was already
  // closed; it cannot take entries afterwards either way.
  [[nodiscard]] bool Close(std::string& AArchive);

  const std::string& Error() const { return FError; }
  std::uint64_t EntryCount() const { return FEntries; }

  // The Deflate level: pictures are JPEG and hardly shrink, so the fastest level costs least.
  static constexpr int CompressionLevel = 1;
  // Error() after a name that is already in the archive.
  static constexpr char DuplicateNameError[] = "File already exists";

 private:
  class TDeflater;

  // Whether the name is in the directory already: the hashes of the names lead to their
  // records, so the names are not held twice.
  bool HasName(const std::string& AName) const;

  std::unique_ptr<TDeflater> FDeflater;
  std::string FPending;    // written, not yet taken
  std::string FDirectory;  // the central directory records so far
  std::unordered_multimap<std::size_t, std::size_t> FRecordOfName;  // name hash -> record offset
  std::uint64_t FOffset = 0;  // bytes of the archive written so far, taken or not
  std::uint64_t FEntries = 0;
  bool FClosed = false;
  std::string FError;
};

}  // namespace ovix
