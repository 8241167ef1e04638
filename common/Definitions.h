#pragma once

// The installation's own vocabulary: the enumerations whose ordinals are stored in its database
// columns, their name tables, and the instrument-type helpers. Everything here is a constant or
// a pure function and may be used from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace ovix {

enum TEmbryoStage : std::uint8_t {
  stage1Cell = 0,
  stage2Cell,
  stage3Cell,
  stage4Cell,
  stage5Cell,
  stage6Cell,
  stage7Cell,
  stage8Cell,
  stage9Cell,
  stageSC,
  stageM,
  stageSB,
  stageB,
  stageEB,
  stageHB,
  stageDead,
  stageUnknown,
};

// Names used for stage annotations, indexed by TEmbryoStage.
inline constexpr std::array<std::string_view, 17> EmbryoStageNames = {
    "t1",  "t2", "t3",  "t4", "t5",  "t6",  "t7",    "t8", "t9",
    "tSC", "tM", "tSB", "tB", "tEB", "tHB", "tDead", "-"};

// The fate decided for an embryo (the Well table's Selection column).
enum TEmbryoSelectionType : std::uint8_t {
  selUnknown = 0,
  selTransfer,
  selFreeze,
  selDiscard,
  selUndecided,
  selFET,
  selFrozenDiscard,
};

enum TEmbryoStateType : std::uint8_t {
  stateFresh = 0,
  stateFinalized,
  stateFrozen,
  stateUnknown,
};

enum TAnnotationType : std::uint8_t {
  atUnknown = 0,
  atDraw,
  atAnnotation,
  atStage,
  atSelection,
  atEvaluation,
  atEstimate,
};

// The Well table's Type column holds these names in any letter case; indexed by TAnnotationType.
inline constexpr std::array<std::string_view, 7> AnnotationTypeNames = {
    "Unknown", "Draw", "Annotate", "Stages", "Selection", "Evaluation", "Estimate"};

// The incubator model. Its identifier is the character that ends a long-form slide ID.
enum TInstrumentType : std::uint8_t {
  IT_TARVO = 0,
  IT_MELKA,
  IT_ROSTI,
  IT_PAVEN,
  IT_BRASK,
  IT_KEVRA,
  IT_UNKNOWN,
};

// Indexed by TInstrumentType; the unknown type has no identifier.
inline constexpr std::array<std::string_view, 7> InstrumentTypeIdentifiers = {"D", "P", "E", "C",
                                                                              "F", "8", ""};

// The text the system information answer gives for an instrument; indexed by TInstrumentType.
inline constexpr std::array<std::string_view, 7> InstrumentTypeDisplayNames = {
    "Tarvo", "Melka", "Rosti", "Paven", "Brask", "Kevra", "Unknown"};

enum TInstrumentSlideType : std::uint8_t {
  ST_NO_SLIDE = 0,
  ST_TIMELAPSE,
  ST_EQUILIBRATION,
  ST_INCUBATION,
};

// The Users table's UserType column holds the ordinal.
enum TUserType : std::uint8_t {
  utAdministrator = 0,
  utService,
  utEditor,
  utReader,
  utWeb,
  utUnknown,
};

// Indexed by TUserType.
inline constexpr std::array<std::string_view, 6> UserTypeNames = {
    "Administrator", "Service", "Editor", "Reader", "Web", "Unknown"};

enum TAlarmStatus : std::uint8_t {
  AS_OK = 0,
  AS_ALARM,
  AS_RECOVERED,
  AS_OFF,
};

bool IsIncubexPlusProductFamily(TInstrumentType AType);
bool IsIncubexPlusProductFamilyTL(TInstrumentType AType);
bool IsIncubexPlusStandardDish(TInstrumentType AType);
bool IsCultray(TInstrumentSlideType ASlideType);

// Exact, case-sensitive match against EmbryoStageNames ("-" included).
bool IsEmbryoStage(std::string_view AText);

// Micrometres per pixel of the instrument's camera.
double GetPixelRatio(TInstrumentType AType);

// The type whose identifier equals the text exactly; IT_UNKNOWN otherwise (also for "").
TInstrumentType GetInstrumentTypeFromIdentifier(std::string_view AIdentifier);

}  // namespace ovix
