#include "ImageOverlay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H
#include <turbojpeg.h>

#include "Platform.h"

namespace ovix {

namespace {

constexpr int Margin = 10;
// A crafted header can claim 65535 x 65535 pixels; no incubator camera comes near this.
constexpr long long MaxPixels = 100LL * 1000 * 1000;

// ---- FreeType handles, released on every way out -------------------------------------------

struct TFTLibrary {
  FT_Library Handle = nullptr;
  ~TFTLibrary() {
    if (Handle) FT_Done_FreeType(Handle);
  }
};
struct TFTFace {
  FT_Face Handle = nullptr;
  ~TFTFace() {
    if (Handle) FT_Done_Face(Handle);
  }
};
struct TFTStroker {
  FT_Stroker Handle = nullptr;
  ~TFTStroker() {
    if (Handle) FT_Stroker_Done(Handle);
  }
};
struct TFTGlyph {
  FT_Glyph Handle = nullptr;
  ~TFTGlyph() {
    if (Handle) FT_Done_Glyph(Handle);
  }
};

struct TTJHandle {
  tjhandle Handle = nullptr;
  ~TTJHandle() {
    if (Handle) tjDestroy(Handle);
  }
};
struct TTJBuffer {
  unsigned char* Data = nullptr;
  ~TTJBuffer() {
    if (Data) tjFree(Data);
  }
};

// ---- the text as two coverage masks (outline and fill) in a common frame -------------------

struct TGlyphImage {
  int Left = 0;  // relative to the pen's start, x to the right
  int Top = 0;   // relative to the baseline, y downwards
  int Width = 0;
  int Rows = 0;
  std::vector<std::uint8_t> Coverage;
};

bool RenderGlyph(FT_Glyph AGlyph, FT_Vector AOrigin, TGlyphImage& AImage) {
  FT_Glyph glyph = AGlyph;
  if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, &AOrigin, 0) != 0) return false;
  TFTGlyph owned{glyph};
  auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(glyph);
  const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
  AImage.Left = bitmapGlyph->left;
  AImage.Top = -bitmapGlyph->top;
  AImage.Width = static_cast<int>(bitmap.width);
  AImage.Rows = static_cast<int>(bitmap.rows);
  AImage.Coverage.resize(static_cast<size_t>(AImage.Width) * AImage.Rows);
  for (int y = 0; y < AImage.Rows; ++y) {
    const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
    std::copy(row, row + AImage.Width,
              AImage.Coverage.begin() + static_cast<ptrdiff_t>(y) * AImage.Width);
  }
  return true;
}

struct TTextMasks {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Outline;
  std::vector<std::uint8_t> Fill;
};

// A font engine over the shared font bytes, which it keeps alive. Members are released in
// reverse order: stroker and face before the library, the bytes last.
struct TFontEngine {
  std::shared_ptr<const std::vector<std::uint8_t>> Data;
  TFTLibrary Library;
  TFTFace Face;
  TFTStroker Stroker;
};

// The engines not in use. FreeType's objects serve one thread at a time, so each rendering
// borrows an engine of its font and gives it back; a pool rather than an engine per thread, since
// a thread-local object with a destructor is not safe everywhere (MinGW's runtime destroys it
// after the thread's storage is gone).
std::mutex GEnginesLock;
std::vector<std::unique_ptr<TFontEngine>> GEngines;
constexpr std::size_t kMostIdleEngines = 64;

class TEngineLease {
 public:
  explicit TEngineLease(const TOverlayFont& AFont) {
    {
      const std::lock_guard<std::mutex> guard(GEnginesLock);
      // Engines of a font that nobody else holds any more go.
      std::erase_if(GEngines, [](const auto& AEngine) { return AEngine->Data.use_count() == 1; });
      for (auto it = GEngines.begin(); it != GEngines.end(); ++it)
        if ((*it)->Data == AFont.Data()) {
          FEngine = std::move(*it);
          GEngines.erase(it);
          return;
        }
    }
    auto fresh = std::make_unique<TFontEngine>();
    fresh->Data = AFont.Data();
    if (FT_Init_FreeType(&fresh->Library.Handle) != 0) return;
    if (FT_New_Memory_Face(fresh->Library.Handle, fresh->Data->data(),
                           static_cast<FT_Long>(fresh->Data->size()), 0, &fresh->Face.Handle) != 0)
      return;
    if (FT_Stroker_New(fresh->Library.Handle, &fresh->Stroker.Handle) != 0) return;
    FEngine = std::move(fresh);
  }
  ~TEngineLease() {
    if (!FEngine) return;
    const std::lock_guard<std::mutex> guard(GEnginesLock);
    if (GEngines.size() < kMostIdleEngines) GEngines.push_back(std::move(FEngine));
  }
  TEngineLease(const TEngineLease&) = delete;
  TEngineLease& operator=(const TEngineLease&) = delete;

  // Null when FreeType could not load the font.
  TFontEngine* Engine() const { return FEngine.get(); }

 private:
  std::unique_ptr<TFontEngine> FEngine;
};

// Lays the text out and renders it; the masks are cut to the outline's ink, so the box the
// caller places is exactly what shows.
bool RenderText(std::string_view AText, const TOverlayFont& AFont, int APixelHeight,
                TTextMasks& AMasks) {
  const TEngineLease lease(AFont);
  if (!lease.Engine()) return false;
  FT_Face face = lease.Engine()->Face.Handle;
  FT_Stroker stroker = lease.Engine()->Stroker.Handle;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(APixelHeight)) != 0) return false;
  const int outlineRadius = std::max(1, APixelHeight / 14);
  FT_Stroker_Set(stroker, outlineRadius * 64, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND,
                 0);

  std::vector<TGlyphImage> outlines, fills;
  FT_Pos pen = 0;  // 26.6 fixed point
  FT_UInt previous = 0;
  for (unsigned char ch : AText) {
    FT_UInt index = FT_Get_Char_Index(face, ch);
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNFITTED, &kerning) == 0)
        pen += kerning.x;
    }
    previous = index;
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
    TFTGlyph fill, outline;
    if (FT_Get_Glyph(face->glyph, &fill.Handle) != 0) continue;
    if (FT_Glyph_Copy(fill.Handle, &outline.Handle) != 0) continue;
    FT_Glyph_StrokeBorder(&outline.Handle, stroker, 0, 1);
    const FT_Vector origin{pen, 0};
    TGlyphImage fillImage, outlineImage;
    if (RenderGlyph(fill.Handle, origin, fillImage)) fills.push_back(std::move(fillImage));
    if (RenderGlyph(outline.Handle, origin, outlineImage))
      outlines.push_back(std::move(outlineImage));
    pen += face->glyph->advance.x;
  }

  // Tight ink bounds of the outline, which encloses the fill.
  int minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
  for (const TGlyphImage& g : outlines)
    for (int y = 0; y < g.Rows; ++y)
      for (int x = 0; x < g.Width; ++x)
        if (g.Coverage[static_cast<size_t>(y) * g.Width + x] != 0) {
          minX = std::min(minX, g.Left + x);
          maxX = std::max(maxX, g.Left + x);
          minY = std::min(minY, g.Top + y);
          maxY = std::max(maxY, g.Top + y);
        }
  if (minX > maxX) return false;

  AMasks.Width = maxX - minX + 1;
  AMasks.Height = maxY - minY + 1;
  const size_t size = static_cast<size_t>(AMasks.Width) * AMasks.Height;
  AMasks.Outline.assign(size, 0);
  AMasks.Fill.assign(size, 0);
  auto paint = [&](const std::vector<TGlyphImage>& AGlyphs, std::vector<std::uint8_t>& AMask) {
    for (const TGlyphImage& g : AGlyphs)
      for (int y = 0; y < g.Rows; ++y) {
        const int my = g.Top + y - minY;
        if (my < 0 || my >= AMasks.Height) continue;
        for (int x = 0; x < g.Width; ++x) {
          const int mx = g.Left + x - minX;
          if (mx < 0 || mx >= AMasks.Width) continue;
          std::uint8_t& m = AMask[static_cast<size_t>(my) * AMasks.Width + mx];
          m = std::max(m, g.Coverage[static_cast<size_t>(y) * g.Width + x]);
        }
      }
  };
  paint(outlines, AMasks.Outline);
  paint(fills, AMasks.Fill);
  return true;
}

inline std::uint8_t Blend(std::uint8_t APixel, std::uint8_t ATarget, std::uint8_t ACoverage) {
  const int p = APixel;
  return static_cast<std::uint8_t>(p + ((ATarget - p) * ACoverage + 127) / 255);
}

bool ReadFile(const std::string& APath, std::vector<std::uint8_t>& AData) {
  std::ifstream file(PathOf(APath), std::ios::binary);
  if (!file) return false;
  AData.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && !AData.empty();
}

std::string TurboJPEGMessage(tjhandle AHandle) {
  const char* text = tjGetErrorStr2(AHandle);
  return text && *text ? text : "JPEG decoding failed";
}

}  // namespace

// ---- font ----------------------------------------------------------------------------------

// The system's own places (Platform.h): Debian's DejaVu folders, or the program's folder and the
// Windows fonts folder.
std::vector<std::string> TOverlayFont::DefaultSearchList() { return FontSearchList(); }

std::shared_ptr<const TOverlayFont> TOverlayFont::Load(
    const std::vector<std::string>& ASearchList) {
  auto font = std::make_shared<TOverlayFont>();
  TFTLibrary library;
  const bool haveFreeType = FT_Init_FreeType(&library.Handle) == 0;
  for (const std::string& path : ASearchList) {
    std::vector<std::uint8_t> data;
    if (!ReadFile(path, data)) continue;
    if (haveFreeType) {
      TFTFace face;
      if (FT_New_Memory_Face(library.Handle, data.data(), static_cast<FT_Long>(data.size()), 0,
                             &face.Handle) != 0)
        continue;
    }
    font->FPath = path;
    font->FData = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    return font;
  }
  std::string tried;
  for (const std::string& path : ASearchList) tried += (tried.empty() ? "" : ", ") + path;
  font->FProblem = "No overlay font found (" + FontInstallHint() +
                   "); image overlays will carry no text. Looked for: " +
                   (tried.empty() ? std::string("(nothing)") : tried);
  return font;
}

// ---- text ----------------------------------------------------------------------------------

std::string FormatHours(double AHours, int ADecimals) {
  if (!std::isfinite(AHours)) return std::isnan(AHours) ? "NAN" : (AHours > 0 ? "INF" : "-INF");
  // Round on the shortest decimal form, so that 1.005 rounds up as it reads instead of down by
  // the binary value just below it.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(AHours),
                                 std::chars_format::scientific);
  (void)ec;
  const std::string_view shortest(buffer, static_cast<size_t>(end - buffer));
  const size_t e = shortest.find('e');
  std::string significant;
  for (char c : shortest.substr(0, e))
    if (c != '.') significant += c;
  int exponent = 0;
  std::string_view expText = shortest.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  // significant[i] stands for 10^(exponent - i); keep positions down to 10^lowest.
  const int lowest = std::max(exponent - 3, -ADecimals);
  const int keep = exponent - lowest + 1;
  auto digitAt = [&](int i) {
    return i >= 0 && i < static_cast<int>(significant.size()) ? significant[i] - '0' : 0;
  };
  long long mantissa = 0;
  for (int i = 0; i < keep; ++i) mantissa = mantissa * 10 + digitAt(i);
  if (digitAt(keep) >= 5 && keep >= 0) ++mantissa;

  // mantissa x 10^lowest, written with ADecimals decimals.
  std::string digits = std::to_string(mantissa);
  digits.append(static_cast<size_t>(lowest + ADecimals), '0');
  const size_t decimals = static_cast<size_t>(ADecimals);
  if (digits.size() <= decimals)
    digits = std::string(decimals + 1 - digits.size(), '0').append(digits);
  std::string text = AHours < 0 && mantissa != 0 ? "-" : "";
  text.append(digits, 0, digits.size() - decimals);
  if (decimals > 0) text.append(".").append(digits, digits.size() - decimals, decimals);
  return text;
}

std::string OverlayText(double AHours) { return FormatHours(AHours, 1) + " h"; }

// ---- drawing -------------------------------------------------------------------------------

int OverlayTextHeight(int APictureWidth, int APictureHeight) {
  // A sixteenth of the height; on a narrow picture the width limits it so the text still fits.
  return std::max(10, std::min(APictureHeight / 16, APictureWidth / 6));
}

TOverlayBox DrawOverlayText(TOverlayBitmap& ABitmap, std::string_view AText,
                            const TOverlayFont& AFont) {
  TOverlayBox box;
  if (!AFont.IsLoaded() || ABitmap.Width <= 0 || ABitmap.Height <= 0) return box;
  TTextMasks masks;
  if (!RenderText(AText, AFont, OverlayTextHeight(ABitmap.Width, ABitmap.Height), masks))
    return box;
  box.Width = masks.Width;
  box.Height = masks.Height;
  box.Left = ABitmap.Width - box.Width - Margin;
  box.Top = ABitmap.Height - box.Height - Margin;

  const int channels = ABitmap.Channels;
  const int x0 = std::max(0, box.Left), x1 = std::min(ABitmap.Width, box.Left + box.Width);
  const int y0 = std::max(0, box.Top), y1 = std::min(ABitmap.Height, box.Top + box.Height);
  for (int y = y0; y < y1; ++y) {
    const size_t maskRow = static_cast<size_t>(y - box.Top) * masks.Width;
    std::uint8_t* row = ABitmap.Pixels.data() + static_cast<size_t>(y) * ABitmap.Width * channels;
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t outline = masks.Outline[maskRow + (x - box.Left)];
      const std::uint8_t fill = masks.Fill[maskRow + (x - box.Left)];
      if ((outline | fill) == 0) continue;
      std::uint8_t* pixel = row + static_cast<size_t>(x) * channels;
      for (int c = 0; c < channels; ++c) pixel[c] = Blend(Blend(pixel[c], 0, outline), 255, fill);
    }
  }
  return box;
}

bool DrawOverlayOnJPEG(std::vector<std::uint8_t>& AJPEG, std::string_view AText,
                       const TOverlayFont& AFont, std::string& AError) {
  if (AJPEG.empty()) return true;

  TTJHandle decoder{tjInitDecompress()};
  if (!decoder.Handle) {
    AError = TurboJPEGMessage(nullptr);
    return false;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.Handle, AJPEG.data(), static_cast<unsigned long>(AJPEG.size()),
                          &width, &height, &subsampling, &colorspace) != 0) {
    AError = TurboJPEGMessage(decoder.Handle);
    return false;
  }
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > MaxPixels) {
    AError =
        "Picture too large to draw on: " + std::to_string(width) + " x " + std::to_string(height);
    return false;
  }
  const bool grey = colorspace == TJCS_GRAY;
  TOverlayBitmap bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Channels = grey ? 1 : 3;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * bitmap.Channels);
  const int pixelFormat = grey ? TJPF_GRAY : TJPF_RGB;
  // A warning (a truncated or slightly damaged picture) still delivers the pixels it could
  // decode; only a fatal error leaves nothing to draw on.
  if (tjDecompress2(decoder.Handle, AJPEG.data(), static_cast<unsigned long>(AJPEG.size()),
                    bitmap.Pixels.data(), width, 0, height, pixelFormat, 0) != 0 &&
      tjGetErrorCode(decoder.Handle) != TJERR_WARNING) {
    AError = TurboJPEGMessage(decoder.Handle);
    return false;
  }

  DrawOverlayText(bitmap, AText, AFont);

  TTJHandle encoder{tjInitCompress()};
  if (!encoder.Handle) {
    AError = TurboJPEGMessage(nullptr);
    return false;
  }
  int outSubsampling = grey ? TJSAMP_GRAY : subsampling;
  if (!grey &&
      (outSubsampling < 0 || outSubsampling >= TJ_NUMSAMP || outSubsampling == TJSAMP_GRAY))
    outSubsampling = TJSAMP_420;
  TTJBuffer encoded;
  unsigned long encodedSize = 0;
  if (tjCompress2(encoder.Handle, bitmap.Pixels.data(), width, 0, height, pixelFormat,
                  &encoded.Data, &encodedSize, outSubsampling, OverlayJPEGQuality, 0) != 0) {
    AError = TurboJPEGMessage(encoder.Handle);
    return false;
  }
  AJPEG.assign(encoded.Data, encoded.Data + encodedSize);
  return true;
}

}  // namespace ovix
