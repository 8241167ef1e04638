/*
 * Checks the hours text drawn into the lower right corner of a picture, from number formatting
 * through drawing on raw bitmaps to the full decode, draw and encode of a JPEG. Raw bitmaps allow
 * exact pixel positions, while the JPEG tests decode the result and allow tolerances for
 * compression loss. Differences are measured against the same gradient picture without the text,
 * or with another text. The remaining cases cover a missing font, damaged, empty and tiny
 * pictures, and parallel calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ImageOverlay.h"
#include "JpegTesting.h"
#include "Platform.h"

namespace ovix {

namespace {

// Loaded on first use and then shared by the tests and by the threads of the concurrency test;
// initialisation of a static local is thread-safe. A font that cannot be found still gives an
// object, with IsLoaded false.
const TOverlayFont& Font() {
  static const std::shared_ptr<const TOverlayFont> font =
      TOverlayFont::Load(TOverlayFont::DefaultSearchList());
  return *font;
}

// Copies the pixels, so drawing on the bitmap leaves the source picture intact for the comparison.
TOverlayBitmap ToBitmap(const TTestPicture& APicture) {
  return TOverlayBitmap{APicture.Width, APicture.Height, APicture.Channels, APicture.Pixels};
}

TTestPicture ToPicture(const TOverlayBitmap& ABitmap) {
  return TTestPicture{ABitmap.Width, ABitmap.Height, ABitmap.Channels, ABitmap.Pixels};
}

// Mean absolute difference of the first channel inside a box.
double MeanDifference(const TTestPicture& A, const TTestPicture& B, TOverlayBox ABox) {
  // The box is clipped to A only, so B must be at least as large. A box wholly outside the picture
  // leaves n at 0 and gives 0 instead of dividing by it.
  double sum = 0;
  int n = 0;
  for (int y = std::max(0, ABox.Top); y < std::min(A.Height, ABox.Top + ABox.Height); ++y)
    for (int x = std::max(0, ABox.Left); x < std::min(A.Width, ABox.Left + ABox.Width); ++x, ++n)
      sum += std::abs(A.At(x, y) - B.At(x, y));
  return n ? sum / n : 0;
}

}  // namespace

TEST(OverlayFont, FoundOnThisMachine) {
  ASSERT_TRUE(Font().IsLoaded()) << Font().Problem();
  EXPECT_NE(Font().Path().find("DejaVuSans"), std::string::npos);
}

TEST(OverlayFont, MissingFontIsReportedAndStillGivesANewValidPicture) {
  auto font = TOverlayFont::Load({"/nonexistent/DejaVuSans.ttf"});
  EXPECT_FALSE(font->IsLoaded());
  EXPECT_NE(font->Problem().find("/nonexistent/DejaVuSans.ttf"), std::string::npos);
  EXPECT_NE(font->Problem().find(FontInstallHint()), std::string::npos);

  const TTestPicture original = MakeGradient(200, 150);
  std::vector<std::uint8_t> jpeg = EncodeTestJPEG(original);
  std::string error;
  // A missing font is no failure of the call: it succeeds and the picture comes back without text.
  // The threshold of 20 leaves room for the loss of compressing twice.
  ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, "45.3 h", *font, error)) << error;
  TTestPicture decoded;
  ASSERT_TRUE(DecodeTestJPEG(jpeg, decoded));
  EXPECT_TRUE(StrongDifference(original, decoded, 20).Empty());
}

struct THoursCase {
  double Hours;
  int Decimals;
  const char* Text;
};

class FormatHoursTest : public testing::TestWithParam<THoursCase> {};

TEST_P(FormatHoursTest, RoundsToFourDigitsOrTheDecimalsWhicheverIsCoarser) {
  EXPECT_EQ(FormatHours(GetParam().Hours, GetParam().Decimals), GetParam().Text);
}

// Two limits apply, and the coarser wins: 1234.56 is cut to four digits, 1235, and then printed
// with its one decimal as 1235.0. Halves go away from zero, 45.25 to 45.3 and -45.25 to -45.3, and
// a result of zero loses its minus. The double for 1.005 lies slightly below it, yet -1.005 must
// give -1.01, so rounding the binary value as it stands would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatHoursTest,
    testing::Values(THoursCase{45.26, 1, "45.3"}, THoursCase{0, 1, "0.0"},
                    THoursCase{-0.5, 1, "-0.5"}, THoursCase{5, 1, "5.0"},
                    THoursCase{45.25, 1, "45.3"}, THoursCase{-45.25, 1, "-45.3"},
                    THoursCase{1234.56, 1, "1235.0"}, THoursCase{12345.6, 1, "12350.0"},
                    THoursCase{0.05, 1, "0.1"}, THoursCase{-0.04, 1, "0.0"},
                    THoursCase{9.96, 1, "10.0"}, THoursCase{45.267, 2, "45.27"},
                    THoursCase{123.456, 2, "123.50"}, THoursCase{5, 2, "5.00"},
                    THoursCase{0.004, 2, "0.00"}, THoursCase{99.996, 2, "100.00"},
                    THoursCase{-1.005, 2, "-1.01"}));

TEST(OverlayText, CarriesTheUnit) {
  EXPECT_EQ(OverlayText(45.26), "45.3 h");
  EXPECT_EQ(OverlayText(0), "0.0 h");
  EXPECT_EQ(OverlayText(-0.5), "-0.5 h");
}

// On the raw bitmap the placement is exact: the ink ends in column W-11 and row H-11, and the
// ten columns and rows beyond stay untouched.
TEST(OverlayPlacement, InkBoxEndsTenPixelsFromRightAndBottomOnTheBitmap) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 960}, std::pair{300, 700}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const TTestPicture original = MakeGradient(w, h);
    TOverlayBitmap bitmap = ToBitmap(original);
    const TOverlayBox box = DrawOverlayText(bitmap, "45.3 h", Font());
    // The box's right edge is exclusive and the changed area's is inclusive: at width 640 the box
    // ends at 630 and the last changed column is 629.
    EXPECT_EQ(box.Left + box.Width, w - 10);
    EXPECT_EQ(box.Top + box.Height, h - 10);
    // With threshold 0 even the faintest change counts, so the returned box must fit the ink
    // exactly on all four sides.
    const TDiffBox changed = StrongDifference(original, ToPicture(bitmap), 0);
    EXPECT_EQ(changed.Right, w - 11);
    EXPECT_EQ(changed.Bottom, h - 11);
    EXPECT_EQ(changed.Left, box.Left);
    EXPECT_EQ(changed.Top, box.Top);
  }
}

TEST(OverlayPlacement, TextHeightFollowsThePicture) {
  TOverlayBitmap small = ToBitmap(MakeGradient(640, 480));
  TOverlayBitmap large = ToBitmap(MakeGradient(1280, 960));
  const TOverlayBox a = DrawOverlayText(small, "45.3 h", Font());
  const TOverlayBox b = DrawOverlayText(large, "45.3 h", Font());
  // Must come before the ratio, which divides by this height.
  ASSERT_GT(a.Height, 0);
  // Twice the picture height should give twice the text height; the range of 1.8 to 2.2 allows for
  // rounding to whole pixels.
  const double ratio = static_cast<double>(b.Height) / a.Height;
  EXPECT_GT(ratio, 1.8);
  EXPECT_LT(ratio, 2.2);
  EXPECT_GE(a.Height, 20) << "too small to read on a 480-line picture";
}

// The same on what a client receives: decoded, the strongly changed pixels end 10 pixels from
// the right and bottom edges (JPEG blurs edges by a pixel), and the rest of the picture stays
// close to the stored one.
TEST(OverlayJPEG, DecodedResultCarriesTheTextInTheLowerRightCorner) {
  for (auto [w, h, channels] :
       {std::tuple{640, 480, 1}, std::tuple{1024, 1024, 1}, std::tuple{500, 300, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(channels));
    const TTestPicture original = MakeGradient(w, h, channels);
    const std::vector<std::uint8_t> stored = EncodeTestJPEG(original);
    // The comparison starts from the decoded stored picture and not from the gradient, so the loss
    // of the first compression is not counted as a change.
    TTestPicture storedDecoded;
    ASSERT_TRUE(DecodeTestJPEG(stored, storedDecoded));

    std::vector<std::uint8_t> jpeg = stored;
    std::string error;
    ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, OverlayText(45.26), Font(), error)) << error;
    EXPECT_NE(jpeg, stored);
    TTestPicture result;
    ASSERT_TRUE(DecodeTestJPEG(jpeg, result));
    ASSERT_EQ(result.Width, w);
    ASSERT_EQ(result.Height, h);
    EXPECT_EQ(result.Channels, channels);

    // The high threshold finds the text and passes over compression noise. The later limit of 12
    // applies to the picture away from the text, which may change only slightly by being
    // compressed again.
    const TDiffBox text = StrongDifference(storedDecoded, result, 60);
    ASSERT_FALSE(text.Empty());
    EXPECT_NEAR(text.Right, w - 11, 2);
    EXPECT_NEAR(text.Bottom, h - 11, 2);
    EXPECT_GT(text.Left, w / 2);
    EXPECT_GT(text.Top, h / 2);
    EXPECT_LE(MaxDifferenceOutside(storedDecoded, result, text, 8), 12);
  }
}

// The decoded text is the expected one: it matches a drawing of that literal text on the same
// picture and not a drawing of its near misses.
TEST(OverlayJPEG, DecodedTextMatchesTheExpectedStringOnly) {
  struct TCase {
    double Hours;
    const char* Expected;
    std::vector<const char*> Wrong;
  };
  // The wrong texts stand for likely mistakes: rounding down, a digit too many or too few, a
  // missing unit and a lost or needless minus.
  const std::vector<TCase> cases = {
      {45.26, "45.3 h", {"45.2 h", "45.26 h", "45.3"}},
      {0, "0.0 h", {"0 h", "0.00 h", "-0.0 h"}},
      {-0.5, "-0.5 h", {"0.5 h", "-0.4 h", "-1.0 h"}},
  };
  const TTestPicture original = MakeGradient(640, 480);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    std::vector<std::uint8_t> jpeg = EncodeTestJPEG(original);
    std::string error;
    ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, OverlayText(c.Hours), Font(), error)) << error;
    TTestPicture result;
    ASSERT_TRUE(DecodeTestJPEG(jpeg, result));

    // Draws a text directly on a decoded copy of the same picture, so that the background already
    // carries JPEG loss like the result does. It also reports where the ink went.
    auto drawn = [&](const char* AText, TOverlayBox& ABox) {
      TTestPicture expected;
      EXPECT_TRUE(DecodeTestJPEG(EncodeTestJPEG(original), expected));
      TOverlayBitmap bitmap = ToBitmap(expected);
      ABox = DrawOverlayText(bitmap, AText, Font());
      return ToPicture(bitmap);
    };
    TOverlayBox box;
    const TTestPicture expected = drawn(c.Expected, box);
    const double match = MeanDifference(result, expected, box);
    EXPECT_LT(match, 4.0);
    for (const char* wrong : c.Wrong) {
      TOverlayBox wrongBox;
      const TTestPicture other = drawn(wrong, wrongBox);
      // Covers the ink of both texts, since a longer wrong text reaches beyond the expected box.
      // All texts end at the same edges, 640 - 10 = 630 and 480 - 10 = 470, so only the left and
      // top need the minimum.
      TOverlayBox both{std::min(box.Left, wrongBox.Left), std::min(box.Top, wrongBox.Top), 0, 0};
      both.Width = 630 - both.Left;
      both.Height = 470 - both.Top;
      // The floor of 1.0 demands a difference above 3 even when the right text matches almost
      // perfectly, so a near-zero match cannot make this check trivial.
      EXPECT_GT(MeanDifference(result, other, both), 3 * std::max(match, 1.0)) << wrong;
    }
  }
}

TEST(OverlayJPEG, PicturesTheDecoderRejectsAreReportedAndLeftAsTheyWere) {
  const std::vector<std::uint8_t> valid = EncodeTestJPEG(MakeGradient(64, 48));
  // Among these are plain text and the first 20 bytes of a valid picture, too few to decode
  // anything from.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'},
      {0xFF, 0xD8},
      std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20),
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> jpeg = bad[i];
    std::string error;
    EXPECT_FALSE(DrawOverlayOnJPEG(jpeg, "1.0 h", Font(), error));
    EXPECT_FALSE(error.empty());
    // On failure the caller's bytes must be unchanged, so it can still use the picture it had.
    EXPECT_EQ(jpeg, bad[i]);
  }
}

TEST(OverlayJPEG, TruncatedPictureStillGetsTheOverlay) {
  const std::vector<std::uint8_t> valid = EncodeTestJPEG(MakeGradient(320, 240));
  // Half of the data, unlike the 20 bytes above, is enough for the decoder to go on, so the call
  // succeeds and the picture keeps its full width.
  std::vector<std::uint8_t> jpeg(valid.begin(),
                                 valid.begin() + static_cast<long>(valid.size() / 2));
  std::string error;
  ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, "1.0 h", Font(), error)) << error;
  TTestPicture result;
  ASSERT_TRUE(DecodeTestJPEG(jpeg, result));
  EXPECT_EQ(result.Width, 320);
}

TEST(OverlayJPEG, EmptyPictureStaysEmpty) {
  std::vector<std::uint8_t> jpeg;
  std::string error;
  // No bytes count as success without work, unlike bytes that cannot be decoded.
  EXPECT_TRUE(DrawOverlayOnJPEG(jpeg, "1.0 h", Font(), error));
  EXPECT_TRUE(jpeg.empty());
}

// Smaller than the text: the text is cut at the picture's edges, the picture keeps its size.
TEST(OverlayJPEG, TinyPicturesAreClippedNotOverrun) {
  for (auto [w, h] : {std::pair{1, 1}, std::pair{8, 8}, std::pair{30, 12}, std::pair{200, 16},
                      std::pair{16, 200}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<std::uint8_t> jpeg = EncodeTestJPEG(MakeGradient(w, h));
    std::string error;
    ASSERT_TRUE(DrawOverlayOnJPEG(jpeg, "-1234.5 h", Font(), error)) << error;
    TTestPicture result;
    ASSERT_TRUE(DecodeTestJPEG(jpeg, result));
    EXPECT_EQ(result.Width, w);
    EXPECT_EQ(result.Height, h);
    TOverlayBitmap bitmap = ToBitmap(MakeGradient(w, h));
    const TOverlayBox box = DrawOverlayText(bitmap, "-1234.5 h", Font());
    // The box is reported where the text belongs and is not clipped: at width 1 its right edge is
    // -9, wholly outside the picture. Only the drawing is cut at the edges.
    EXPECT_EQ(box.Left + box.Width, w - 10);
  }
}

TEST(OverlayJPEG, ConcurrentCallsGiveTheSameResult) {
  const std::vector<std::uint8_t> stored = EncodeTestJPEG(MakeGradient(400, 300));
  std::vector<std::uint8_t> reference = stored;
  std::string error;
  ASSERT_TRUE(DrawOverlayOnJPEG(reference, "12.5 h", Font(), error));
  // Created at full size before the threads start, so the references they hold stay valid, and
  // each thread writes only its own element.
  std::vector<std::vector<std::uint8_t>> results(6, stored);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] {
      // Each thread has its own error text; what they share is the font, which is only read
      // through a const reference here.
      std::string e;
      for (int i = 0; i < 3; ++i) {
        r = EncodeTestJPEG(MakeGradient(400, 300));
        // A failed call leaves an empty result, which then differs from the reference in the main
        // thread's comparison. A later round would overwrite it, as each round encodes the picture
        // afresh.
        if (!DrawOverlayOnJPEG(r, "12.5 h", Font(), e)) r.clear();
      }
    });
  // All threads must have ended before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, reference);
}

}  // namespace ovix
