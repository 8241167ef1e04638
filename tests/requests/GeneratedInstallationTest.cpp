// The embryo, outcome, barcode, system and transfer routes against a generated installation: the
// answers agree with what the generator says it wrote, for every patient, treatment, slide and
// embryo.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "EmbryoFixture.h"
#include "SampleInstallation.h"

namespace ovix {

namespace embryotest {
namespace {

using TJSON = TDataManager::TJSON;
namespace sample = ovix::sample;

// The fate word the API gives for a stored selection value (-1: no row).
std::string ExpectedFate(int stored) {
  // Values 3 and 6 both read "Avoid", so the stored value cannot be told from the word.
  static const std::map<int, std::string> words = {
      {1, "Transfer"}, {2, "Freeze"}, {3, "Avoid"}, {4, "Undecided"}, {5, "FrozenEmbryoTransfer"},
      {6, "Avoid"}};
  const auto it = words.find(stored);
  // Values outside the table, -1 among them, give "Unknown", the word the embryo details use when
  // there is no fate row.
  return it == words.end() ? "Unknown" : it->second;
}

// SetUp generates the installation and keeps the generator's own account of it in FSample. The
// tests walk that account, build the expected JSON from it and compare it with the answers, so the
// expectations follow the generated data instead of being written out by hand.
class GeneratedInstallation : public TEmbryoTest {
 protected:
  void SetUp() override {
    TEmbryoTest::SetUp();
    sample::TSampleOptions options;
    // Inside the test's own folder, so tests running side by side do not write into each other's
    // installation.
    options.OutputFolder = (Folder() / "generated").string();
    options.Seed = 7;
    // Tests rely on these sizes: EmbryosOfEveryTreatment ends by expecting two treatments with
    // embryos, which is two patients with one treatment each. Change that number along with these.
    options.Patients = 2;
    options.TreatmentsPerPatient = 1;
    options.SlidesPerTreatment = 2;
    options.WellsPerSlide = 4;
    options.Runs = 3;
    options.FocalPlanes = 1;
    options.PictureWidth = 16;
    options.PictureHeight = 16;
    options.Password = "secret";
    std::string error;
    // On failure this leaves SetUp before Start, and googletest then skips the test body, so no
    // request is sent without a manager.
    ASSERT_TRUE(sample::GenerateInstallation(options, FSample, error)) << error;
    // The databases come from the generated folder, while the log and audit folder stay in the
    // hand-made one. The first argument repeats the default because the later ones cannot be given
    // without it; the busy timeout is 1000 ms instead of 1.
    Start(3, 1000, FSample.DataFolder);
  }

  // 200 with a compact JSON object, parsed.
  TJSON Answer(const std::string& route, const TParamList& params) {
    const THTTPResponseInfo response = Send(route, params);
    EXPECT_EQ(response.ResponseNo, 200) << route << ": " << response.ResponseText;
    // A function that returns a value cannot use the ASSERT macros, so a failed request is
    // recorded above and yields an empty object. That keeps the parser away from a body that may
    // be empty.
    if (response.ResponseNo != 200) return TJSON::object();
    const TJSON answer = TJSON::parse(response.ContentBody);
    // Writing the parsed answer out again gives JSON without spaces, so any extra white space in
    // the body shows as a difference. It also needs TJSON to keep the keys in the order they were
    // read.
    EXPECT_EQ(answer.dump(), response.ContentBody) << "not compact";
    return answer;
  }

  // Filled once in SetUp and only read afterwards. It describes the installation as generated, so
  // outcomes posted later by a test are not reflected in it.
  sample::TSampleInstallation FSample;
};

TEST_F(GeneratedInstallation, EmbryosOfEveryTreatment) {
  // Counts the treatments that reach the full comparison, so the test cannot pass by skipping them
  // all.
  int treatmentsWithEmbryos = 0;
  for (const sample::TSamplePatient& patient : FSample.Patients) {
    for (const sample::TSampleTreatment& treatment : patient.Treatments) {
      SCOPED_TRACE(patient.PatientIDx + "/" + treatment.TreatmentName);
      const TParamList params = {{"patientIDx", patient.PatientIDx},
                                 {"treatmentName", treatment.TreatmentName}};
      // Collected slide by slide, then embryo by embryo. The comparison is of arrays, so the
      // answer must list the IDs in this same order.
      TJSON ids = TJSON::array();
      for (const sample::TSampleSlide& slide : treatment.Slides)
        for (const sample::TSampleEmbryo& embryo : slide.Embryos) ids.push_back(embryo.EmbryoID);
      // Handled before Answer is used, because Answer expects 200 and these requests give 204. The
      // text depends on whether the treatment has no slides at all or slides without embryos.
      if (ids.empty()) {
        const THTTPResponseInfo response = Send("/GET/EMBRYOID", params);
        EXPECT_EQ(response.ResponseNo, 204);
        EXPECT_EQ(response.ResponseText,
                  (treatment.Slides.empty() ? "No registered dishes found for "
                                            : "No EmbryIDs found for ") +
                      std::string("PatientIDx/TreatmentName: ") + patient.PatientIDx + "/" +
                      treatment.TreatmentName);
        continue;
      }
      ++treatmentsWithEmbryos;
      // The extra parentheses keep the macro from taking the comma inside the braces as one
      // between its own arguments.
      EXPECT_EQ(Answer("/GET/EMBRYOID", params), (TJSON{{"EmbryoIDList", ids}}));

      const TJSON data = Answer("/GET/EMBRYODATA", params);
      // Must hold before the loops below, which read the entries by position.
      ASSERT_EQ(data["EmbryoDataList"].size(), ids.size());
      // Runs on across the slides and is not reset for each one, since the answer is one flat list
      // for the treatment.
      std::size_t index = 0;
      for (const sample::TSampleSlide& slide : treatment.Slides) {
        for (const sample::TSampleEmbryo& embryo : slide.Embryos) {
          SCOPED_TRACE(embryo.EmbryoID);
          const TJSON& entry = data["EmbryoDataList"][index++];
          EXPECT_EQ(entry["EmbryoID"], embryo.EmbryoID);
          TJSON details = {{"InstrumentNumber", slide.InstrumentNumber},
                           {"Position", slide.Position},
                           {"WellNumber", embryo.WellNumber},
                           {"FertilizationTime", FormatDateTimeDots(slide.FertilizationTime)},
                           {"FertilizationMethod", slide.FertilizationMethod},
                           {"EmbryoFate", ExpectedFate(embryo.StoredFate)}};
          // Added between the other keys to keep the order of the answer, and left out when empty,
          // as the API leaves it out.
          if (!embryo.Description.empty()) details["Description"] = embryo.Description;
          details["EmbryoDescriptionID"] = embryo.DescriptionID;
          EXPECT_EQ(entry["EmbryoDetails"], details);
          // Compares the number of annotations, not their content; further down the list is
          // compared with the one from the annotation route.
          EXPECT_EQ(entry["AnnotationList"].size(),
                    static_cast<std::size_t>(embryo.AnnotationCount));
          EXPECT_EQ(entry.contains("Evaluation"), embryo.HasEvaluation);
          if (embryo.HasEvaluation) {
            EXPECT_EQ(entry["Evaluation"]["Evaluation"], embryo.Evaluation);
          }
          // The single-embryo routes answer the same objects.
          const TParamList one = {{"embryoID", embryo.EmbryoID}};
          EXPECT_EQ(Answer("/GET/EMBRYODETAILS", one), details);
          EXPECT_EQ(Answer("/GET/ANNOTATION", one)["AnnotationList"], entry["AnnotationList"]);
          // Without a fate row the details say "Unknown", while the fate lookup finds nothing.
          if (embryo.StoredFate < 0) {
            EXPECT_EQ(Send("/GET/EMBRYOFATE", one).ResponseText,
                      "No embryo fate found for EmbryoID: " + embryo.EmbryoID);
          } else {
            EXPECT_EQ(Answer("/GET/EMBRYOFATE", one)["EmbryoFate"], details["EmbryoFate"]);
          }
        }
      }
    }
  }
  EXPECT_EQ(treatmentsWithEmbryos, 2);
}

TEST_F(GeneratedInstallation, ScoresBarcodesAndSystem) {
  TJSON scores = TJSON::array();
  // The well is kept as a number so that well 10 sorts after well 2; as part of a text ID it would
  // sort before it. The JSON itself is looked up in byID, whose own order is not used.
  std::set<std::pair<std::string, int>> order;  // by slide ID and well, as the answer is sorted
  std::map<std::string, TJSON> byID;
  for (const sample::TSamplePatient& patient : FSample.Patients)
    for (const sample::TSampleTreatment& treatment : patient.Treatments)
      for (const sample::TSampleSlide& slide : treatment.Slides) {
        TJSON barcode = {{"PatientIDx", patient.PatientIDx}, {"PatientID", patient.PatientID}};
        // Empty names are left out of the answer, so they must not appear here as empty texts.
        if (!patient.FirstName.empty()) barcode["FirstName"] = patient.FirstName;
        if (!patient.LastName.empty()) barcode["LastName"] = patient.LastName;
        barcode["TreatmentName"] = treatment.TreatmentName;
        EXPECT_EQ(Answer("/GET/BARCODEINFO", {{"barcode", slide.Barcode}}), barcode);
        for (const sample::TSampleEmbryo& embryo : slide.Embryos) {
          if (!embryo.HasScore) continue;
          order.insert({slide.SlideID, embryo.WellNumber});
          // The key must be put together just as in the lookup below, from slide ID, hyphen and
          // well.
          byID[slide.SlideID + "-" + std::to_string(embryo.WellNumber)] =
              TJSON{{"EmbryoID", embryo.EmbryoID},
                    {"Viability", embryo.Viability},
                    {"Time", embryo.ScoreTime},
                    {"Version", "2.1.0"},  // the generator's model version
                    {"Timestamp", FormatDateTimeDots(embryo.ScoreTimestamp)}};
        }
      }
  const TJSON all = Answer("/GET/OXASCORE", {});
  // Checked first because the loop reads the scores by position.
  ASSERT_EQ(all["Scores"].size(), order.size());
  std::size_t index = 0;
  for (const auto& [slideID, well] : order) {
    EXPECT_EQ(all["Scores"][index++], byID[slideID + "-" + std::to_string(well)]);
  }

  // Looked up with at(), so an instrument type that is not in this table throws and fails the test
  // instead of giving an empty name.
  static const std::map<int, std::string> names = {{0, "Tarvo"}, {1, "Melka"}, {2, "Rosti"},
                                                   {3, "Paven"}, {4, "Brask"}, {5, "Kevra"}};
  std::map<int, TJSON> instruments;  // the answer lists them by number
  for (const sample::TSampleInstrument& i : FSample.Instruments)
    instruments[i.InstrumentNumber] = {{"InstrumentNumber", i.InstrumentNumber},
                                       {"InstrumentType", names.at(i.InstrumentType)},
                                       {"InstrumentVersion", i.Version}};
  TJSON list = TJSON::array();
  for (auto& [number, entry] : instruments) list.push_back(entry);
  EXPECT_EQ(Answer("/GET/SYSTEMINFO", {}),
            (TJSON{{"GuidedAnnotationStatus", FSample.GuidedAnnotation ? "Enabled" : "Disabled"},
                   {"DatabaseVersion", FSample.DatabaseVersion},
                   {"InstrumentList", list}}));
}

// The first half compares the transfers as generated, the second posts new outcomes and reads one
// transfer again. The order cannot be swapped, because the posts replace outcome rows that the
// first half expects.
TEST_F(GeneratedInstallation, TransfersAndOutcomes) {
  int transfers = 0;
  for (const sample::TSamplePatient& patient : FSample.Patients) {
    SCOPED_TRACE(patient.PatientIDx);
    TJSON dates = TJSON::array();
    for (const sample::TSampleTreatment& treatment : patient.Treatments) {
      if (!treatment.HasTransfer) continue;
      ++transfers;
      const sample::TSampleTransfer& t = treatment.Transfer;
      // The date is formatted the same way for the list and for the transferDate parameter, so a
      // date from the list can be used to ask for that transfer.
      dates.push_back(FormatDateDots(t.TransferDate));
      const TJSON expected = {{"EmbryosFromOtherSources", "0"},
                              {"TransferComment", "Transfer on day 5"},
                              {"StimulationMedicationProtocol", "Long agonist"},
                              {"StimulationComment", "Good response"},
                              {"TransferMedia", "Medium A"},
                              {"TransferMediaComment", "Warmed 2 h"},
                              {"HCGTest", "Positive"},
                              {"GestationalSacs", static_cast<int>(t.GestationalSacs)},
                              {"FetalHeartBeat", static_cast<int>(t.FetalHeartBeat)},
                              {"LiveBornBabies", static_cast<int>(t.LiveBornBabies)},
                              {"Miscarriage", "No"},
                              {"OutcomeComment", "None"},
                              {"EmbryoIdList", t.EmbryoIDs}};
      EXPECT_EQ(Answer("/GET/TRANSFERINFO", {{"transferDate", FormatDateDots(t.TransferDate)},
                                             {"patientIDx", patient.PatientIDx}}),
                expected);
    }
    EXPECT_EQ(Answer("/GET/TRANSFERS", {{"patientIDx", patient.PatientIDx}}),
              (TJSON{{"TransferList", dates}}));
  }
  // Without a transfer the loop above would have compared no transfer data, and there would be
  // nothing to post outcomes for.
  ASSERT_GT(transfers, 0);

  // New outcomes for every embryo of the first transfer replace all their outcome rows, the
  // transfer's comments included, and the sums follow.
  const sample::TSamplePatient& patient = FSample.Patients.front();
  const sample::TSampleTransfer& t = patient.Treatments.front().Transfer;
  const std::string date = FormatDateDots(t.TransferDate);
  // One request per embryo. If one were left out, its old outcome rows would remain and still
  // count in the sums and comments.
  for (const std::string& id : t.EmbryoIDs) {
    const TJSON body = {{"EmbryoID", id},      {"HCGTest", "Negative"}, {"GestationalSacs", 1},
                        {"FetalHeartBeat", 1}, {"LiveBornBabies", 0},   {"Abortion", "Yes"},
                        {"TransferDate", date}};
    const THTTPResponseInfo posted = Post("/POST/OUTCOME", body.dump());
    ASSERT_EQ(posted.ResponseNo, 201) << posted.ResponseText;
  }
  // Each embryo was posted with one sac and one heartbeat, so both sums equal the number of
  // embryos: two embryos give 2 and 2, while the live births stay 0. The texts are not summed;
  // "Negative" appears once, and what was posted as Abortion comes back as Miscarriage. The embryo
  // list is unchanged, since the posts replace outcomes and not the transfer.
  const int count = static_cast<int>(t.EmbryoIDs.size());
  EXPECT_EQ(
      Answer("/GET/TRANSFERINFO", {{"transferDate", date}, {"patientIDx", patient.PatientIDx}}),
      (TJSON{{"HCGTest", "Negative"},
             {"GestationalSacs", count},
             {"FetalHeartBeat", count},
             {"LiveBornBabies", 0},
             {"Miscarriage", "Yes"},
             {"EmbryoIdList", t.EmbryoIDs}}));
}

}  // namespace
}  // namespace embryotest

}  // namespace ovix
