#pragma once

// Synthetic time-lapse pictures of one embryo: a dark round well, the bright ring of the zona and
// 1, 2, 4 or 8 blastomere discs, with a little deterministic noise. Pictures are grey JPEG files
// made with TurboJPEG; they only have to look plausible and differ per run and focal plane, so
// drawing is kept to one pass over the pixels.
//
// A TSamplePictureMaker owns a TurboJPEG handle and scratch buffers and is not thread-safe: use
// one per thread.

#include <cstdint>
#include <string>
#include <vector>

namespace ovix::sample {

struct TPictureParams {
  int Cells = 1;          // 1, 2, 4 or 8
  double Growth = 0;      // 0..1, how far the current stage has grown
  double Angle = 0;       // orientation of the cell pattern, radians
  int FocalDistance = 0;  // steps away from the central plane; blurs and flattens the picture
  std::uint64_t NoiseSeed = 0;
};

class TSamplePictureMaker {
 public:
  TSamplePictureMaker(int AWidth, int AHeight, int AQuality);
  ~TSamplePictureMaker();
  TSamplePictureMaker(const TSamplePictureMaker&) = delete;
  TSamplePictureMaker& operator=(const TSamplePictureMaker&) = delete;

  // Draws and encodes one picture into AJPEG (replacing its content).
  [[nodiscard]] bool Make(const TPictureParams& AParams, std::vector<unsigned char>& AJPEG,
                          std::string& AError);

 private:
  void Draw(const TPictureParams& AParams);

  int FWidth;
  int FHeight;
  int FQuality;
  void* FCompressor = nullptr;                   // tjhandle
  std::vector<unsigned char> FPixels;            // one grey byte per pixel, as encoded
  std::vector<float> FValues;                    // the picture while it is drawn
  std::vector<std::vector<float>> FBackgrounds;  // dish, well and zona, per focal distance
  std::vector<signed char> FNoise;               // fixed random field, larger than a picture
};

// Number of cells shown at a run (1-based) of a time-lapse of the given number of runs: the
// embryo passes through 1, 2, 4 and 8 cells in four equal parts of the runs.
int CellsAtRun(int ARun, int ARuns);

}  // namespace ovix::sample
