#pragma once

// The plain value records that the request handlers and the database layer exchange, with the
// defaults their constructors set. Lists are vectors filled by one database call and read in
// order. Their JSON form is the request layer's (RecordJson.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DateTime.h"
#include "Definitions.h"

namespace ovix {

// The bytes of one encoded picture, owned by whoever holds the record.
using TMemoryStream = std::vector<std::uint8_t>;

struct TUserInfo {
  std::string UserName;
  std::string UserPassword;  // the stored password digest
  TUserType UserType = utUnknown;
};

struct TPatientInfo {
  std::string PatientIDx;  // the installation's internal patient key
  std::string PatientID;   // the clinic's patient identifier
  std::string FirstName;
  std::string LastName;
  TDateTime DateOfBirth = 0;  // 0 or another invalid value when not recorded
  std::string Origin = "Unknown";
};

struct TTreatmentInfo {
  std::string PatientIDx;
  std::string TreatmentIDx;   // the clinic's treatment identifier
  std::string TreatmentName;  // unique per patient
  TDateTime StartDate = 0;
  std::string Origin = "Unknown";
};

// An embryo identifier as sent (slide ID, "-", well) and its two parts.
struct TEmbryoIDData {
  TEmbryoIDData() = default;
  TEmbryoIDData(std::string AEmbryoID, std::string ASlideID, int AWellNumber)
      : EmbryoID(std::move(AEmbryoID)), SlideID(std::move(ASlideID)), WellNumber(AWellNumber) {}
  std::string EmbryoID;
  std::string SlideID;
  int WellNumber = -1;
};

struct TImageData {
  int Run = 0;
  int FocalPlane = 0;
  TDateTime Time = 0;
  std::shared_ptr<TMemoryStream> Image;  // the JPEG bytes; null when the stored blob was empty
  std::int64_t RowID = 0;  // the picture's row in the slide file, where a query gives it
};

struct TImageRun {
  int Run = 0;
  TDateTime Time = 0;
};

struct TAnnotation {
  std::string Name;
  std::string Value;
  TDateTime Timestamp = 0;
};

struct TEvaluation {
  std::string Model;
  std::string Evaluation;
  std::string User;
  TDateTime EvaluationDate = 0;
};

struct TEmbryoDetails {
  int InstrumentNumber = -1;
  int Position = -1;
  std::string Description;
  TDateTime FertilizationTime = 0;
  std::string FertilizationMethod;
  int EmbryoFate = 0;  // a fate code, see EmbryoFateText
  std::string EmbryoDescriptionID;
};

struct TOxaScore {
  std::string SlideID;
  int WellNumber = 0;
  double Viability = 0;
  int Time = 0;
  std::string Version;
  TDateTime Timestamp = 0;
};

// Counts are negative when not given.
struct TOutcomeInfo {
  std::string HCGTest = "Unknown";  // "Positive", "Negative" or "Unknown"
  float GestationalSacs = -1;
  float FetalHeartBeat = -1;
  float LiveBornBabies = -1;
  std::string Abortion = "Unknown";  // "No", "Yes" or "Unknown"
  TDateTime TransferDate = 0;
  std::string Origin = "Unknown";
};

struct TBarcodeInfo {
  std::string PatientIDx;
  std::string PatientID;
  std::string FirstName;
  std::string LastName;
  std::string TreatmentName;
};

struct TInstrument {
  int InstrumentNumber = 0;
  TInstrumentType InstrumentType = IT_UNKNOWN;
  std::string InstrumentVersion;
};

struct TServerInfo {
  bool GuidedAnnotation = false;
  int DatabaseVersion = 0;
};

// The transfer of a patient on one date. The counts are sums over the transferred embryos; -1
// means at least one embryo's count is unknown.
struct TTransferInfo {
  std::string EmbryosFromOtherSources;
  std::string TransferComment;
  std::string StimulationMedicationProtocol;
  std::string StimulationComment;
  std::string TransferMedia;
  std::string TransferMediaComment;
  std::string HCGTest;
  float GestationalSacs = 0;
  float FetalHeartBeat = 0;
  float LiveBornBabies = 0;
  std::string Miscarriage;
  std::string OutcomeComment;
  std::vector<std::string> EmbryoIdList;
};

using TPatientList = std::vector<TPatientInfo>;
using TImageList = std::vector<TImageData>;
using TImageRunList = std::vector<TImageRun>;
using TAnnotationList = std::vector<TAnnotation>;
using TOxaScoreList = std::vector<TOxaScore>;
using TInstrumentList = std::vector<TInstrument>;
using TTextList = std::vector<std::string>;
using TIntList = std::vector<int>;
using TDateTimeList = std::vector<TDateTime>;

// Slide ID, "-", well number in decimal without leading zeros.
std::string MakeEmbryoID(const std::string& ASlideID, int AWellNumber);

// The word of a fate code: 1 "Transfer", 2 "Freeze", 3 "Avoid", 4 "Undecided",
// 5 "FrozenEmbryoTransfer", anything else "Unknown".
std::string EmbryoFateText(int ACode);

}  // namespace ovix
