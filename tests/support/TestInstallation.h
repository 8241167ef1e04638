#pragma once

// Generator options for the smallest installation a server test needs, so that making it stays
// fast. The test links the sample generator itself.

#include <filesystem>
#include <string>

#include "SampleInstallation.h"

namespace ovix {

// One patient with one treatment, one slide with one well, one image run on one focal plane of
// pictureSize x pictureSize pixels; the web users get the password.
inline ovix::sample::TSampleOptions TinySample(const std::filesystem::path& dataFolder,
                                               const std::string& password, int pictureSize = 32) {
  ovix::sample::TSampleOptions options;
  options.OutputFolder = dataFolder.string();
  options.Patients = 1;
  options.TreatmentsPerPatient = 1;
  options.WellsPerSlide = 1;
  options.Runs = 1;
  options.FocalPlanes = 1;
  options.PictureWidth = options.PictureHeight = pictureSize;
  options.Password = password;
  return options;
}

}  // namespace ovix
