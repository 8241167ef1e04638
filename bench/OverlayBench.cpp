// Time of one overlay (decode, draw, encode) against TurboJPEG's plain decode plus encode of the
// same picture, which is the floor of any overlay. Prints one line per picture size and the
// geometric mean of the ratios last.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "ImageOverlay.h"

using namespace ovix;

namespace {

using TClock = std::chrono::steady_clock;

// A grey picture like a time-lapse frame: dim background, a bright ring with a darker cell
// inside, sensor noise.
std::vector<std::uint8_t> EmbryoLikePicture(int AWidth, int AHeight, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::normal_distribution<double> noise(0, 4);
  std::vector<std::uint8_t> p(static_cast<size_t>(AWidth) * AHeight);
  const double cx = AWidth / 2.0, cy = AHeight / 2.0, r = std::min(AWidth, AHeight) * 0.3;
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      double v = 110;
      if (std::abs(d - r) < r * 0.06)
        v = 170;
      else if (d < r)
        v = 95 + 20 * std::sin(x * 0.05) * std::cos(y * 0.04);
      p[static_cast<size_t>(y) * AWidth + x] =
          static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
    }
  return p;
}

std::vector<std::uint8_t> Encode(tjhandle AEncoder, const std::vector<std::uint8_t>& APixels,
                                 int AWidth, int AHeight) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(AEncoder, APixels.data(), AWidth, 0, AHeight, TJPF_GRAY, &out, &size, TJSAMP_GRAY,
              OverlayJPEGQuality, 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// The floor: what every overlay must do at least, with per-call handles as the overlay has.
void PlainDecodeEncode(std::vector<std::uint8_t>& AJPEG) {
  tjhandle decoder = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  tjDecompressHeader3(decoder, AJPEG.data(), AJPEG.size(), &w, &h, &ss, &cs);
  std::vector<std::uint8_t> pixels(static_cast<size_t>(w) * h);
  tjDecompress2(decoder, AJPEG.data(), AJPEG.size(), pixels.data(), w, 0, h, TJPF_GRAY, 0);
  tjDestroy(decoder);
  tjhandle encoder = tjInitCompress();
  AJPEG = Encode(encoder, pixels, w, h);
  tjDestroy(encoder);
}

double Median(std::vector<double> ATimes) {
  std::nth_element(ATimes.begin(), ATimes.begin() + ATimes.size() / 2, ATimes.end());
  return ATimes[ATimes.size() / 2];
}

template <typename TWork>
double Microseconds(TWork&& AWork) {
  const auto start = TClock::now();
  AWork();
  return std::chrono::duration<double, std::micro>(TClock::now() - start).count();
}

}  // namespace

int main() {
  auto font = TOverlayFont::Load(TOverlayFont::DefaultSearchList());
  if (!font->IsLoaded()) {
    std::fprintf(stderr, "%s\n", font->Problem().c_str());
    return 1;
  }
  tjhandle encoder = tjInitCompress();
  double logRatios = 0;
  int sizes = 0;
  for (auto [w, h] : {std::pair{500, 500}, std::pair{800, 800}, std::pair{1280, 1024}}) {
    const std::vector<std::uint8_t> stored = Encode(encoder, EmbryoLikePicture(w, h, 1), w, h);
    // Alternating the two keeps a busy machine from favouring either.
    std::vector<double> plainTimes, overlayTimes;
    for (int round = 0; round < 300; ++round) {
      plainTimes.push_back(Microseconds([&] {
        std::vector<std::uint8_t> jpeg = stored;
        PlainDecodeEncode(jpeg);
      }));
      overlayTimes.push_back(Microseconds([&] {
        std::vector<std::uint8_t> jpeg = stored;
        std::string error;
        if (!DrawOverlayOnJPEG(jpeg, "123.4 h", *font, error))
          std::fprintf(stderr, "%s\n", error.c_str());
      }));
    }
    const double plain = Median(plainTimes), overlay = Median(overlayTimes);
    const double ratio = overlay / plain;
    logRatios += std::log(ratio);
    ++sizes;
    std::printf(
        "overlay %4dx%-4d  %8.0f us per picture, plain decode+encode %8.0f us, ratio %.2f\n", w, h,
        overlay, plain, ratio);
  }
  tjDestroy(encoder);
  std::printf("RATIO overlay / plain decode+encode (geometric mean over the sizes): %.2f\n",
              std::exp(logRatios / sizes));
  return 0;
}
