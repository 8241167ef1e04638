#include "SamplePicture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ovix::sample {

namespace {

constexpr std::size_t kNoiseWindows = 65536;

struct TDisc {
  double X, Y, R;
};

// Fraction of a pixel covered by a shape whose signed distance to the pixel is ADistance (negative
// inside), with an edge of the given softness in pixels.
inline double Coverage(double ADistance, double ASoftness) {
  return std::clamp(0.5 - ADistance / ASoftness, 0.0, 1.0);
}

inline double Mix(double AFrom, double ATo, double AFraction) {
  return AFrom + (ATo - AFrom) * AFraction;
}

// The cells of a stage, laid out inside an embryo of radius AEmbryoRadius around (ACenterX,
// ACenterY).
std::vector<TDisc> LayoutCells(int ACells, double AGrowth, double AAngle, double ACenterX,
                               double ACenterY, double AEmbryoRadius) {
  std::vector<TDisc> discs;
  const double grow = 0.93 + 0.07 * AGrowth;
  auto ring = [&](int ACount, double ACellRadius, double ARingRadius, double APhase) {
    for (int i = 0; i < ACount; ++i) {
      const double a = AAngle + APhase + 2 * std::numbers::pi * i / ACount;
      discs.push_back({ACenterX + ARingRadius * std::cos(a), ACenterY + ARingRadius * std::sin(a),
                       ACellRadius});
    }
  };
  switch (ACells) {
    case 1: discs.push_back({ACenterX, ACenterY, AEmbryoRadius * 0.92 * grow}); break;
    case 2: ring(2, AEmbryoRadius * 0.58 * grow, AEmbryoRadius * 0.42, 0); break;
    case 4: ring(4, AEmbryoRadius * 0.47 * grow, AEmbryoRadius * 0.50, 0); break;
    default:
      // An 8-cell embryo seen from above: six cells around, two on top in the middle.
      ring(6, AEmbryoRadius * 0.36 * grow, AEmbryoRadius * 0.60, 0);
      ring(2, AEmbryoRadius * 0.34 * grow, AEmbryoRadius * 0.20, std::numbers::pi / 4);
      break;
  }
  return discs;
}

}  // namespace

int CellsAtRun(int ARun, int ARuns) {
  static const int stages[] = {1, 2, 4, 8};
  if (ARuns < 1) return 1;
  const int index =
      std::clamp(static_cast<int>((static_cast<long long>(ARun - 1) * 4) / ARuns), 0, 3);
  return stages[index];
}

TSamplePictureMaker::TSamplePictureMaker(int AWidth, int AHeight, int AQuality)
    : FWidth(AWidth),
      FHeight(AHeight),
      FQuality(AQuality),
      FCompressor(tjInitCompress()),
      FPixels(static_cast<std::size_t>(AWidth) * static_cast<std::size_t>(AHeight)) {
  FNoise.resize(FPixels.size() + kNoiseWindows);
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  for (signed char& n : FNoise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    n = static_cast<signed char>(static_cast<int>(state % 9) - 4);
  }
}

TSamplePictureMaker::~TSamplePictureMaker() {
  if (FCompressor) tjDestroy(static_cast<tjhandle>(FCompressor));
}

void TSamplePictureMaker::Draw(const TPictureParams& AParams) {
  const double size = std::min(FWidth, FHeight);
  const double cx = FWidth / 2.0, cy = FHeight / 2.0;
  const double wellR = size * 0.47;
  const double zonaR = size * 0.34, zonaHalf = size * 0.018;
  const double embryoR = size * 0.29;
  // Out of focus the edges soften and the contrast flattens, as in a real focal stack.
  const double softness = 1.2 + 2.5 * std::abs(AParams.FocalDistance) * size / 500.0;
  const double contrast = 1.0 / (1.0 + 0.18 * std::abs(AParams.FocalDistance));

  // Dish, well and zona depend on the focus alone: drawn once per focal distance and copied.
  const std::size_t focus = static_cast<std::size_t>(std::abs(AParams.FocalDistance));
  if (FBackgrounds.size() <= focus) FBackgrounds.resize(focus + 1);
  std::vector<float>& background = FBackgrounds[focus];
  if (background.empty()) {
    background.reserve(FPixels.size());
    for (int y = 0; y < FHeight; ++y) {
      const double dy = y + 0.5 - cy;
      for (int x = 0; x < FWidth; ++x) {
        const double dx = x + 0.5 - cx;
        const double d = std::sqrt(dx * dx + dy * dy);
        double v = 125;                                                       // dish bottom
        v = Mix(v, 58, Coverage(d - wellR, softness));                        // the dark well
        v = Mix(v, 78, Coverage(d - (zonaR - zonaHalf), softness));           // inside the zona
        v = Mix(v, 212, Coverage(std::abs(d - zonaR) - zonaHalf, softness));  // zona ring
        background.push_back(static_cast<float>(v));
      }
    }
  }
  FValues = background;

  // Cells one after the other, each over its own bounding box, later ones on top.
  for (const TDisc& disc :
       LayoutCells(AParams.Cells, AParams.Growth, AParams.Angle, cx, cy, embryoR)) {
    const double reach = disc.R + softness * 2 + 1;
    const double outer = disc.R + softness * 2, inner = std::max(0.0, disc.R - softness * 2 - 1.5);
    const double outer2 = outer * outer, inner2 = inner * inner, invR2 = 1.0 / (disc.R * disc.R);
    const int x0 = std::max(0, static_cast<int>(disc.X - reach)),
              x1 = std::min(FWidth, static_cast<int>(disc.X + reach) + 1);
    const int y0 = std::max(0, static_cast<int>(disc.Y - reach)),
              y1 = std::min(FHeight, static_cast<int>(disc.Y + reach) + 1);
    for (int y = y0; y < y1; ++y) {
      const double ey = y + 0.5 - disc.Y;
      float* row = FValues.data() + static_cast<std::size_t>(y) * FWidth;
      for (int x = x0; x < x1; ++x) {
        const double ex = x + 0.5 - disc.X;
        const double dd2 = ex * ex + ey * ey;
        if (dd2 > outer2) continue;
        const double t2 = dd2 * invR2;
        const double body = 150 - 38 * t2;  // cytoplasm, darker towards the rim
        if (dd2 < inner2) {                 // well inside: no edge to blend
          row[x] = static_cast<float>(body);
          continue;
        }
        const double dd = std::sqrt(dd2);
        double v = Mix(row[x], body, Coverage(dd - disc.R, softness));
        v = Mix(v, 196, Coverage(std::abs(dd - disc.R) - 1.0, softness) * 0.8);  // membrane
        row[x] = static_cast<float>(v);
      }
    }
  }

  // The noise is a window into one fixed random field, placed by the seed: as good as fresh
  // noise for telling pictures apart, and the loop stays free of a serial random generator.
  const signed char* noise = FNoise.data() + AParams.NoiseSeed % kNoiseWindows;
  const float gain = static_cast<float>(contrast);
  for (std::size_t i = 0; i < FPixels.size(); ++i) {
    const float v = 120.0f + (FValues[i] - 120.0f) * gain + noise[i];
    FPixels[i] = static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v)));
  }
}

bool TSamplePictureMaker::Make(const TPictureParams& AParams, std::vector<unsigned char>& AJPEG,
                               std::string& AError) {
  if (!FCompressor) {
    AError = "TurboJPEG compressor could not be created";
    return false;
  }
  Draw(AParams);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(static_cast<tjhandle>(FCompressor), FPixels.data(), FWidth, 0, FHeight,
                             TJPF_GRAY, &buffer, &size, TJSAMP_GRAY, FQuality, TJFLAG_FASTDCT);
  if (rc != 0) {
    AError =
        std::string("JPEG encoding failed: ") + tjGetErrorStr2(static_cast<tjhandle>(FCompressor));
    tjFree(buffer);
    return false;
  }
  AJPEG.assign(buffer, buffer + size);
  tjFree(buffer);
  return true;
}

}  // namespace ovix::sample
