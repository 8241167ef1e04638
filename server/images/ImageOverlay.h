#pragma once

// The time overlay of the image routes: the embryo's age in hours, written into the lower right
// corner of a stored JPEG picture, which is then encoded again.
//
// Thread safety: every call creates its own decoder, encoder and pixel buffers, and borrows a font
// engine that no other call uses meanwhile from a pool (parsing the font file on every call would
// cost more than the drawing), so connection threads draw at the same time; only the pool's
// short lock is shared. The font file's bytes in a TOverlayFont are shared too, and nothing
// changes them after loading.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovix {

// The font the overlay is drawn with, read from disk once when the server starts.
class TOverlayFont {
 public:
  // Where the system keeps the font (Platform.h), bold first: the
  // heavier strokes stay readable when a picture is shown scaled down.
  static std::vector<std::string> DefaultSearchList();

  // Loads the first file of the list that exists and FreeType accepts. Without any, the font
  // stays empty and the overlay draws no text (the picture is still re-encoded); Problem() then
  // says why, for the log.
  static std::shared_ptr<const TOverlayFont> Load(const std::vector<std::string>& ASearchList);

  bool IsLoaded() const { return FData && !FData->empty(); }
  const std::string& Path() const { return FPath; }
  const std::string& Problem() const { return FProblem; }
  // Shared with the pooled font engines, which may outlive this object.
  const std::shared_ptr<const std::vector<std::uint8_t>>& Data() const { return FData; }

 private:
  std::string FPath;
  std::string FProblem;
  std::shared_ptr<const std::vector<std::uint8_t>> FData;
};

// The overlay text: the hours rounded to four significant digits or to one decimal, whichever
// leaves fewer digits, written with exactly one decimal and " h" ("45.3 h", "0.0 h", "-0.5 h").
std::string OverlayText(double AHours);

// Hours in fixed notation: rounded to four significant digits or to ADecimals decimals,
// whichever leaves fewer digits, then padded to ADecimals decimals ("123.50" for 123.456 and 2).
// "." is the separator whatever the locale; a result that rounds to zero carries no sign.
std::string FormatHours(double AHours, int ADecimals);

// A decoded picture: rows top-down, Channels bytes per pixel (1 grey, 3 RGB).
struct TOverlayBitmap {
  int Width = 0;
  int Height = 0;
  int Channels = 1;
  std::vector<std::uint8_t> Pixels;
};

// Where the text went: the ink box of the outlined text, in picture coordinates. It may reach
// outside the picture; only the part inside is drawn.
struct TOverlayBox {
  int Left = 0;
  int Top = 0;
  int Width = 0;   // tw
  int Height = 0;  // th
};

// The text's pixel height for a picture of that size: it follows the picture's height so the
// text reads the same when the picture is shown scaled to a fixed size.
int OverlayTextHeight(int APictureWidth, int APictureHeight);

// Draws light text with a dark outline so that its box ends 10 pixels left of the right edge and
// 10 pixels above the bottom edge (x = W - tw - 10, y = H - th - 10), clipped to the bitmap.
// Without a loaded font nothing is drawn and the box is empty.
TOverlayBox DrawOverlayText(TOverlayBitmap& ABitmap, std::string_view AText,
                            const TOverlayFont& AFont);

// Decodes AJPEG, draws AText as DrawOverlayText does and replaces AJPEG with the new encoding.
// A picture the decoder rejects leaves AJPEG unchanged, returns false and puts the decoder's
// message in AError. An empty AJPEG is left as it is (true): there is nothing to draw on.
[[nodiscard]] bool DrawOverlayOnJPEG(std::vector<std::uint8_t>& AJPEG, std::string_view AText,
                                     const TOverlayFont& AFont, std::string& AError);

// The JPEG quality of re-encoded pictures: high enough that the picture around the text stays
// as it was stored.
constexpr int OverlayJPEGQuality = 90;

}  // namespace ovix
