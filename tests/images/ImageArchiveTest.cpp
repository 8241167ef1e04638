/*
 * Builds ZIP archives in memory with TImageArchive and reads them back with two independent
 * readers, the unzip command and libzip. Pictures go in through Add, and the finished bytes come
 * out through Close, or partly through TakeWritten while entries are still being added. The tests
 * then compare names, contents, compression method, times and attributes with what went in.
 * Further cases cover empty pictures, no entries, more than 65535 entries and a repeated name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <zip.h>

#include "ImageArchive.h"
#include "JpegTesting.h"
#include "TestFiles.h"
#include "TestProgram.h"

namespace ovix {

namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from splitting or expanding the path. A path that itself contains a
// single quote would break out of them.
std::string Quote(const fs::path& APath) {
  return std::string("'").append(APath.string()).append("'");
}

// Takes the bytes by value and moves them into the shared picture, so a caller that still needs
// its own copy can pass an lvalue.
TImageArchive::TPicture Picture(std::vector<std::uint8_t> ABytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(ABytes));
}

// The fixed seed gives the same bytes on each run, because the standard defines the mt19937
// sequence exactly.
std::vector<std::uint8_t> RandomBytes(size_t ASize, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::vector<std::uint8_t> bytes(ASize);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

const std::string Slide = "D2021.03.15_S00417_I0042_P";

}  // namespace

TEST(ImageArchive, EntryNames) {
  struct TCase {
    int Focal;
    int Well;
    int Run;
    const char* Name;
  };
  // The focal plane becomes a folder with its sign kept only when negative, F-15 and F15, and the
  // numbers are not padded with zeros.
  for (const TCase& c : {TCase{0, 3, 12, "F0/D2021.03.15_S00417_I0042_P_WELL3_RUN12.jpeg"},
                         TCase{-15, 16, 1, "F-15/D2021.03.15_S00417_I0042_P_WELL16_RUN1.jpeg"},
                         TCase{15, 1, 500, "F15/D2021.03.15_S00417_I0042_P_WELL1_RUN500.jpeg"}})
    EXPECT_EQ(TImageArchive::EntryName(c.Focal, Slide, c.Well, c.Run), c.Name);
}

// The archive as a standard unzip sees it: every entry listed, Deflate, intact, the stored
// bytes back unchanged, no file attributes, the time of adding.
TEST(ImageArchive, StandardUnzipReadsEveryEntryBack) {
  TTempDir dir;
  struct TEntry {
    int Focal;
    int Run;
    std::vector<std::uint8_t> Bytes;
  };
  // Run 1 appears in three focal planes, so these entries differ only by folder. The last one is 1
  // MiB of noise.
  std::vector<TEntry> entries = {
      {0, 1, EncodeTestJPEG(MakeGradient(320, 240))},
      {0, 2, EncodeTestJPEG(MakeGradient(321, 240))},
      {-15, 1, EncodeTestJPEG(MakeGradient(64, 64))},
      {15, 1, RandomBytes(1 << 20, 7)},  // incompressible: Deflate output is larger than input
  };
  // Weak pointers observe the pictures without keeping them alive, so they show when the archive
  // lets go of them.
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> held;
  // DOS times count in steps of two seconds, so an odd second would not come back equal in the
  // mtime check below.
  const std::time_t added = 1700000000;  // 2023-11-14, an even second for the DOS clock
  std::string archiveBytes;
  {
    TImageArchive archive;
    for (const TEntry& e : entries) {
      // The bytes are copied because the entries are compared with the unzipped content later. The
      // weak pointer must be taken before the move, which leaves picture null and the archive with
      // the only reference.
      auto picture = Picture(e.Bytes);
      held.push_back(picture);
      ASSERT_TRUE(archive.Add(TImageArchive::EntryName(e.Focal, Slide, 3, e.Run),
                              std::move(picture), added))
          << archive.Error();
    }
    ASSERT_TRUE(archive.Close(archiveBytes)) << archive.Error();
    // Checked while the archive object still exists, so the release is the work of writing and
    // closing and not of its destructor.
    for (const auto& w : held)
      EXPECT_TRUE(w.expired()) << "pictures must not outlive the archive's writing";
  }
  const fs::path file = dir.Path() / "Images.zip";
  std::ofstream(file, std::ios::binary)
      .write(archiveBytes.data(), static_cast<std::streamsize>(archiveBytes.size()));

  int code = 0;
  const std::string test = RunCommand("unzip -tq " + Quote(file) + " 2>&1", code);
  EXPECT_EQ(code, 0) << test;

  const std::string verbose = RunCommand("unzip -v " + Quote(file), code);
  ASSERT_EQ(code, 0) << verbose;
  for (const TEntry& e : entries) {
    const std::string name = TImageArchive::EntryName(e.Focal, Slide, 3, e.Run);
    EXPECT_NE(verbose.find(name), std::string::npos) << name;
    const std::string content = RunCommand("unzip -p " + Quote(file) + " '" + name + "'", code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(content == std::string(e.Bytes.begin(), e.Bytes.end())) << name;
  }
  // The listing has a method column. No entry may fall back to Stored, not even the noise that
  // Deflate cannot shrink.
  EXPECT_EQ(verbose.find("Stored"), std::string::npos) << verbose;

  // libzip reading back the details unzip prints in local forms.
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with archiveBytes, which must therefore stay alive and unchanged until
  // the reader is closed.
  zip_source_t* source =
      zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
  // A successful open takes over the source, so closing the reader also frees it. ZIP_CHECKCONS
  // adds stricter consistency checks and makes the open fail on an archive that breaks them.
  zip_t* reader = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(reader, 0), static_cast<zip_int64_t>(entries.size()));
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(reader, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    EXPECT_EQ(st.mtime, added) << st.name;
    // Both start with all bits set, since the expected values are zero: a call that left them
    // untouched could not pass.
    zip_uint8_t system = 0xFF;
    zip_uint32_t attributes = 0xFFFFFFFF;
    ASSERT_EQ(zip_file_get_external_attributes(reader, i, 0, &system, &attributes), 0);
    EXPECT_EQ(attributes, 0u) << st.name;
    EXPECT_EQ(system, ZIP_OPSYS_DOS) << st.name;
  }
  zip_close(reader);
  zip_error_fini(&error);
}

// A stored row without picture bytes still shows as its entry, empty, so the caller can see the
// run exists; it is not a decodable picture and is not made to look like one.
TEST(ImageArchive, EmptyPictureBecomesAnEmptyEntry) {
  TTempDir dir;
  std::string bytes;
  {
    TImageArchive archive;
    // Three inputs that are no pictures: a null pointer, an empty vector and three arbitrary
    // bytes. All are accepted, so Add does not require JPEG content.
    ASSERT_TRUE(archive.Add(TImageArchive::EntryName(0, Slide, 1, 1), nullptr, 1700000000));
    ASSERT_TRUE(archive.Add(TImageArchive::EntryName(0, Slide, 1, 2), Picture({}), 1700000000));
    ASSERT_TRUE(
        archive.Add(TImageArchive::EntryName(0, Slide, 1, 3), Picture({1, 2, 3}), 1700000000));
    ASSERT_TRUE(archive.Close(bytes)) << archive.Error();
  }
  const fs::path file = dir.Path() / "Images.zip";
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  int code = 0;
  const std::string listing = RunCommand("unzip -l " + Quote(file), code);
  ASSERT_EQ(code, 0) << listing;
  EXPECT_NE(listing.find("_WELL1_RUN1.jpeg"), std::string::npos);
  EXPECT_NE(listing.find("_WELL1_RUN2.jpeg"), std::string::npos);
  EXPECT_EQ(RunCommand("unzip -p " + Quote(file) + " 'F0/" + Slide + "_WELL1_RUN1.jpeg'", code),
            "");
  EXPECT_EQ(RunCommand("unzip -p " + Quote(file) + " 'F0/" + Slide + "_WELL1_RUN3.jpeg'", code),
            "\x01\x02\x03");
}

TEST(ImageArchive, NoEntriesGiveAnEmptyButValidArchive) {
  TImageArchive archive;
  std::string bytes;
  // Close is called without any Add before it and must still deliver an archive that the strict
  // open below accepts.
  ASSERT_TRUE(archive.Close(bytes)) << archive.Error();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* reader = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << zip_error_strerror(&error);
  EXPECT_EQ(zip_get_num_entries(reader, 0), 0);
  zip_close(reader);
  zip_error_fini(&error);
}

// An archive of more entries than the classic end record can count, taken out piece by piece
// while it is written, as the server sends it: one standard archive with the ZIP64 end records.
TEST(ImageArchive, MoreThan65535EntriesTakenPieceByPieceAreOneArchive) {
  TTempDir dir;
  constexpr int kEntries = 70000;
  const std::time_t added = 1700000000;
  // Spreads the index over three bytes, low byte first, so each entry has its own content: 65535
  // gives FF FF 00 and 65536 gives 00 00 01. Swapped or repeated entries would show.
  auto bytesOf = [](int i) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(i),
                                     static_cast<std::uint8_t>(i >> 8),
                                     static_cast<std::uint8_t>(i >> 16)};
  };
  // The remainder picks the plane -15, 0 or 15 and the quotient the run, so no name repeats: 65534
  // gives F15 with run 21845, and 65535 gives F-15 with run 21846.
  auto nameOf = [](int i) {
    return TImageArchive::EntryName(15 * (i % 3 - 1), Slide, 2, i / 3 + 1);
  };
  std::string archiveBytes;
  {
    TImageArchive archive;
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(archive.Add(nameOf(i), Picture(bytesOf(i)), added)) << i << archive.Error();
      // Takes out what is ready after entry 0 and then every 997 entries. The pieces must add up
      // in archiveBytes, in order, for the checks below to hold.
      if (i % 997 == 0) archive.TakeWritten(archiveBytes);
    }
    EXPECT_EQ(archive.EntryCount(), static_cast<std::uint64_t>(kEntries));
    std::string rest;
    // Close delivers only what was not taken before, so its output has to be appended as the last
    // piece.
    ASSERT_TRUE(archive.Close(rest)) << archive.Error();
    archiveBytes += rest;
  }
  EXPECT_NE(archiveBytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end";
  const fs::path file = dir.Path() / "Many.zip";
  std::ofstream(file, std::ios::binary)
      .write(archiveBytes.data(), static_cast<std::streamsize>(archiveBytes.size()));

  int code = 0;
  const std::string test = RunCommand("unzip -tq " + Quote(file) + " 2>&1", code);
  EXPECT_EQ(code, 0) << test;
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
  zip_t* reader = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << zip_error_strerror(&error);
  // A count cut to the 16 bits of the classic end record would read 4464 here, which is 70000 -
  // 65536.
  ASSERT_EQ(zip_get_num_entries(reader, 0), kEntries);
  // The first and last entries and the two around the limit: index 65534 is the 65535th entry, and
  // 65535 is the first one beyond that count.
  for (const int i : {0, 65534, 65535, kEntries - 1}) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(reader, static_cast<zip_uint64_t>(i), 0, &st), 0);
    EXPECT_EQ(std::string(st.name), nameOf(i));
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(st.mtime, added);
    std::vector<std::uint8_t> content(3);
    zip_file_t* entry = zip_fopen_index(reader, static_cast<zip_uint64_t>(i), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(zip_fread(entry, content.data(), 3), 3);
    zip_fclose(entry);
    EXPECT_TRUE(content == bytesOf(i)) << i;
  }
  zip_close(reader);
  zip_error_fini(&error);
}

TEST(ImageArchive, DuplicateNameIsRefusedWithAReason) {
  TImageArchive archive;
  const std::string name = TImageArchive::EntryName(0, Slide, 1, 1);
  ASSERT_TRUE(archive.Add(name, Picture({1}), 1700000000));
  // The content differs from the first picture, so the name alone is what gets the second one
  // refused.
  EXPECT_FALSE(archive.Add(name, Picture({2}), 1700000000));
  EXPECT_FALSE(archive.Error().empty());
}

}  // namespace ovix
