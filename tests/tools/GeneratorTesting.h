#pragma once

// Shared pieces of the generator tests: small generator options that keep every test fast. Each
// test makes its folder with TTempDir (TestFiles.h).

#include <string>

#include "SampleInstallation.h"
#include "TestFiles.h"

namespace ovix {

namespace gentest {

inline ovix::sample::TSampleOptions SmallOptions(const std::string& output) {
  ovix::sample::TSampleOptions o;
  o.OutputFolder = output;
  o.Password = "S3cret!";
  o.Patients = 6;  // past the names chosen for the name rules, into generated ones
  o.TreatmentsPerPatient = 2;
  o.SlidesPerTreatment = 2;
  o.WellsPerSlide = 5;
  o.Runs = 8;
  o.FocalPlanes = 3;
  o.PictureWidth = 48;
  o.PictureHeight = 40;
  return o;
}

}  // namespace gentest

}  // namespace ovix
