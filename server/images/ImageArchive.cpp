#include "ImageArchive.h"

#include <algorithm>
#include <cstring>

#include <zip.h>

#include "Platform.h"

namespace ovix {

// The archive's own storage: a writable libzip source over a string. libzip writes each local
// header, the compressed data, then seeks back to complete the header, and at last the central
// directory.
struct TImageArchive::TSink {
  std::string Data;
  std::uint64_t ReadPos = 0;
  std::uint64_t WritePos = 0;
  std::uint64_t Reserve = 0;
  zip_error_t Error;

  TSink() { zip_error_init(&Error); }
  ~TSink() { zip_error_fini(&Error); }

  static zip_int64_t Callback(void* AUser, void* AData, zip_uint64_t ALen, zip_source_cmd_t ACmd) {
    return static_cast<TSink*>(AUser)->Command(AData, ALen, ACmd);
  }

  zip_int64_t Command(void* AData, zip_uint64_t ALen, zip_source_cmd_t ACmd) {
    switch (ACmd) {
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALen, &Error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = Data.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN: ReadPos = 0; return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t n = std::min<std::uint64_t>(
            ALen, Data.size() - std::min<std::uint64_t>(ReadPos, Data.size()));
        if (n) std::memcpy(AData, Data.data() + ReadPos, n);
        ReadPos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t pos =
            zip_source_seek_compute_offset(ReadPos, Data.size(), AData, ALen, &Error);
        if (pos < 0) return -1;
        ReadPos = static_cast<std::uint64_t>(pos);
        return 0;
      }
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(ReadPos);
      case ZIP_SOURCE_BEGIN_WRITE:
        Data.clear();
        Data.reserve(Reserve);
        WritePos = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        if (WritePos + ALen > Data.size()) Data.resize(WritePos + ALen);
        std::memcpy(Data.data() + WritePos, AData, ALen);
        WritePos += ALen;
        return static_cast<zip_int64_t>(ALen);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t pos =
            zip_source_seek_compute_offset(WritePos, Data.size(), AData, ALen, &Error);
        if (pos < 0) return -1;
        WritePos = static_cast<std::uint64_t>(pos);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(WritePos);
      case ZIP_SOURCE_COMMIT_WRITE: return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        Data.clear();
        WritePos = 0;
        return 0;
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&Error, AData, ALen);
      case ZIP_SOURCE_FREE: return 0;  // owned by TImageArchive
      default: zip_error_set(&Error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// Pictures are small heap blocks that the C library keeps for reuse after they are freed, so
// the memory given up while the archive grows would stay with the process. Handing it back every
// few megabytes keeps the peak at the archive plus the pictures not yet written.
class TReleasedMemory {
 public:
  void Add(std::uint64_t ABytes) {
    FPending += ABytes;
    if (FPending >= TrimEvery) {
      ReleaseFreedMemory();
      FPending = 0;
    }
  }

 private:
  static constexpr std::uint64_t TrimEvery = 8u << 20;
  std::uint64_t FPending = 0;
};

namespace {

// One picture as a read-once libzip source. The picture is let go as soon as libzip has read it
// to the end, which happens while the archive is written.
struct TPictureSource {
  TImageArchive::TPicture Picture;
  TReleasedMemory* Released_ = nullptr;
  std::uint64_t Size = 0;
  std::uint64_t Pos = 0;
  bool Released = false;
  zip_error_t Error;

  TPictureSource(TImageArchive::TPicture APicture, TReleasedMemory* AReleased)
      : Picture(std::move(APicture)), Released_(AReleased) {
    Size = Picture ? Picture->size() : 0;
    zip_error_init(&Error);
  }
  ~TPictureSource() { zip_error_fini(&Error); }

  static zip_int64_t Callback(void* AUser, void* AData, zip_uint64_t ALen, zip_source_cmd_t ACmd) {
    auto* self = static_cast<TPictureSource*>(AUser);
    switch (ACmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      case ZIP_SOURCE_OPEN:
        if (self->Released) {
          zip_error_set(&self->Error, ZIP_ER_READ, 0);
          return -1;
        }
        self->Pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t n = std::min<std::uint64_t>(ALen, self->Size - self->Pos);
        if (n) std::memcpy(AData, self->Picture->data() + self->Pos, n);
        self->Pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        if (self->Pos == self->Size && !self->Released) {
          // Only the last holder gives the bytes back; a caller that kept its own reference
          // keeps the picture.
          const bool last = self->Picture.use_count() == 1;
          self->Picture.reset();
          self->Released = true;
          if (last && self->Released_) self->Released_->Add(self->Size);
        }
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALen, &self->Error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = self->Size;
        st->comp_method = ZIP_CM_STORE;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, AData, ALen, &self->Error);
        if (!attributes) return -1;
        attributes->valid |=
            ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
        attributes->host_system = ZIP_OPSYS_DOS;
        attributes->external_file_attributes = 0;
        return sizeof(zip_file_attributes_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->Error, AData, ALen);
      case ZIP_SOURCE_FREE: delete self; return 0;
      default: zip_error_set(&self->Error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

std::string ZipErrorText(zip_error_t* AError) {
  const char* text = zip_error_strerror(AError);
  return text ? text : "zip archive error";
}

// The end record of an archive without entries: libzip removes an empty archive instead of
// writing one, but the answer must still be a readable zip.
const std::string EmptyArchive("PK\x05\x06" + std::string(18, '\0'));

}  // namespace

TImageArchive::TImageArchive()
    : FSink(std::make_unique<TSink>()), FReleased(std::make_unique<TReleasedMemory>()) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&TSink::Callback, FSink.get(), &error);
  if (source) {
    FArchive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!FArchive) zip_source_free(source);
  }
  if (!FArchive) FError = ZipErrorText(&error);
  zip_error_fini(&error);
}

TImageArchive::~TImageArchive() {
  if (FArchive) zip_discard(FArchive);
}

std::string TImageArchive::EntryName(int AFocal, const std::string& ASlideID, int AWell, int ARun) {
  std::string name("F");
  name.append(std::to_string(AFocal)).append("/").append(ASlideID);
  name.append("_WELL").append(std::to_string(AWell)).append("_RUN").append(std::to_string(ARun));
  return name.append(".jpeg");
}

bool TImageArchive::Add(const std::string& AName, TPicture APicture, std::time_t AModified) {
  if (!FArchive) return false;
  auto* context = new TPictureSource(std::move(APicture), FReleased.get());
  const std::uint64_t size = context->Size;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&TPictureSource::Callback, context, &error);
  if (!source) {
    delete context;
    FError = ZipErrorText(&error);
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_file_add(FArchive, AName.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);  // also frees the context
    FError = zip_strerror(FArchive);
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(FArchive, entry, ZIP_CM_DEFLATE, CompressionLevel) != 0 ||
      zip_file_set_mtime(FArchive, entry, AModified, 0) != 0 ||
      zip_file_set_external_attributes(FArchive, entry, 0, ZIP_OPSYS_DOS, 0) != 0) {
    FError = zip_strerror(FArchive);
    return false;
  }
  // Room for the compressed data (Deflate can grow JPEG data a little), both headers and the
  // data descriptor, so the archive string is allocated once.
  FExpectedSize += size + size / 1024 + 64 + 2 * AName.size() + 128;
  FSink->Reserve = FExpectedSize + 64;
  return true;
}

bool TImageArchive::Close(std::string& AArchive) {
  if (!FArchive) {
    if (FError.empty()) FError = "zip archive already closed";
    return false;
  }
  const bool empty = zip_get_num_entries(FArchive, 0) == 0;
  const int closed = zip_close(FArchive);
  if (closed != 0) {
    FError = zip_strerror(FArchive);
    zip_discard(FArchive);
    FArchive = nullptr;
    return false;
  }
  FArchive = nullptr;
  if (empty) {
    AArchive = EmptyArchive;
    return true;
  }
  AArchive = std::move(FSink->Data);
  FSink->Data = std::string();
  return true;
}

}  // namespace ovix
