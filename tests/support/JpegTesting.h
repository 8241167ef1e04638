#pragma once

// Small JPEG helpers for the image tests: make a picture, decode one, compare two.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <turbojpeg.h>

namespace ovix {

struct TTestPicture {
  int Width = 0;
  int Height = 0;
  int Channels = 1;
  std::vector<std::uint8_t> Pixels;

  int At(int x, int y, int c = 0) const {
    return Pixels[(static_cast<size_t>(y) * Width + x) * Channels + c];
  }
};

// A soft grey (or colour) gradient like a dim time-lapse picture, values between 80 and 170.
inline TTestPicture MakeGradient(int AWidth, int AHeight, int AChannels = 1) {
  TTestPicture p{AWidth, AHeight, AChannels, {}};
  p.Pixels.resize(static_cast<size_t>(AWidth) * AHeight * AChannels);
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x)
      for (int c = 0; c < AChannels; ++c)
        p.Pixels[(static_cast<size_t>(y) * AWidth + x) * AChannels + c] =
            static_cast<std::uint8_t>(80 + (90 * (x + y)) / (AWidth + AHeight) + 10 * c);
  return p;
}

inline std::vector<std::uint8_t> EncodeTestJPEG(const TTestPicture& APicture, int AQuality = 92) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int format = APicture.Channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int subsampling = APicture.Channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  if (tjCompress2(h, APicture.Pixels.data(), APicture.Width, 0, APicture.Height, format, &out,
                  &size, subsampling, AQuality, 0) != 0) {
    tjDestroy(h);
    throw std::runtime_error("test picture could not be encoded");
  }
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// Decodes with the picture's own component count; false when TurboJPEG rejects it.
inline bool DecodeTestJPEG(const std::vector<std::uint8_t>& AJPEG, TTestPicture& APicture) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, ss = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, AJPEG.data(), AJPEG.size(), &w, &hgt, &ss, &cs) == 0;
  if (ok) {
    APicture.Width = w;
    APicture.Height = hgt;
    APicture.Channels = cs == TJCS_GRAY ? 1 : 3;
    APicture.Pixels.resize(static_cast<size_t>(w) * hgt * APicture.Channels);
    ok = tjDecompress2(h, AJPEG.data(), AJPEG.size(), APicture.Pixels.data(), w, 0, hgt,
                       APicture.Channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return ok;
}

// The box of pixels whose first channel differs by more than AThreshold; Right/Bottom inclusive.
struct TDiffBox {
  int Left = -1, Top = -1, Right = -1, Bottom = -1;
  bool Empty() const { return Right < 0; }
};

inline TDiffBox StrongDifference(const TTestPicture& A, const TTestPicture& B, int AThreshold) {
  TDiffBox box;
  for (int y = 0; y < A.Height; ++y)
    for (int x = 0; x < A.Width; ++x)
      if (std::abs(A.At(x, y) - B.At(x, y)) > AThreshold) {
        if (box.Empty()) box = {x, y, x, y};
        box.Left = std::min(box.Left, x);
        box.Top = std::min(box.Top, y);
        box.Right = std::max(box.Right, x);
        box.Bottom = std::max(box.Bottom, y);
      }
  return box;
}

// Largest difference of the first channel outside the given box widened by AGrow pixels.
inline int MaxDifferenceOutside(const TTestPicture& A, const TTestPicture& B, TDiffBox ABox,
                                int AGrow) {
  int worst = 0;
  for (int y = 0; y < A.Height; ++y)
    for (int x = 0; x < A.Width; ++x) {
      const bool inside = x >= ABox.Left - AGrow && x <= ABox.Right + AGrow &&
                          y >= ABox.Top - AGrow && y <= ABox.Bottom + AGrow;
      if (!inside) worst = std::max(worst, std::abs(A.At(x, y) - B.At(x, y)));
    }
  return worst;
}

}  // namespace ovix
