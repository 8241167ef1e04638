#pragma once

// Shared pieces of the generator tests: a temporary folder per test and small generator options
// that keep every test fast.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "SampleInstallation.h"
#include "TempFolder.h"

namespace ovix {

namespace gentest {

class TTempDir {
 public:
  TTempDir() {
    try {
      FPath = MakeUniqueTempFolder("ovix-gen-").string();
    } catch (const std::exception&) {
      FPath.clear();
    }
  }
  ~TTempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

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
