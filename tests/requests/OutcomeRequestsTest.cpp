// The outcome, barcode, system and transfer routes against hand-made installations: exact
// answers, their 204/400/500 texts, what "/POST/OUTCOME" leaves in the main file, and the
// transfer sums.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmbryoFixture.h"

namespace ovix {

namespace embryotest {
namespace {

// An embryo is addressed by its slide and well number, joined by a hyphen: this one is well 1 of
// kSlide.
const std::string kEmbryo1 = kSlide + "-1";
const std::string kEmbryo3 = kSlide + "-3";

// One request with its complete expected answer. Text is the response's status text and Body its
// content, and both are compared exactly, so an empty string means that nothing may be there.
struct TCase {
  const char* Name;
  const char* Route;
  TParamList Params;
  int Status;
  std::string Text;
  std::string Body;
};

// Base for the route tests. Each test starts from the standard rows, adds its own through
// Install(), calls Start() and then sends requests, while OutcomeRows() reads back from the main
// file what a POST really stored.
class OutcomeRoutes : public TEmbryoTest {
 protected:
  void SetUp() override {
    TEmbryoTest::SetUp();
    AddStandardRows();
  }

  // Uses EXPECT throughout, so status, text and body are all reported when one differs, and the
  // trace tells which case of a table it was.
  void Check(const TCase& c) {
    SCOPED_TRACE(c.Name);
    const THTTPResponseInfo response = Send(c.Route, c.Params);
    EXPECT_EQ(response.ResponseNo, c.Status);
    EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_EQ(response.ContentBody, c.Body);
  }

  // The outcome rows of a well as "Par=Val", in insertion order.
  std::vector<std::string> OutcomeRows(int well) {
    // Name and value are joined into one string per row, so a single vector comparison covers
    // names, values, their order and the absence of extra rows.
    std::vector<std::string> rows =
        Install().Main().Rows("SELECT Par || '=' || Val FROM Well WHERE Type='Outcome' AND ID='" +
                              kSlide + "' AND Well=" + std::to_string(well) + " ORDER BY rowid");
    return rows;
  }

  // Writes the row straight to the file, past the checks of "/POST/OUTCOME". Tests can thus store
  // texts the route would refuse, such as "two" as a count.
  void AddOutcome(const std::string& slide, int well, const std::string& par,
                  const std::string& val) {
    Install().AddWellRow(slide, well, "Outcome", par, val);
  }
};

// Has all seven members with accepted values, so a test that posts it fails or succeeds for
// reasons outside the body. The counts include a fraction on purpose.
const std::string kValidOutcome =
    R"({"EmbryoID":")" + kEmbryo1 +
    R"(","HCGTest":"Positive","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":0.5,)"
    R"("Abortion":"No","TransferDate":"2021.03.25"})";

TEST_F(OutcomeRoutes, PostedOutcomeIsStoredAsSixRows) {
  Start();
  const THTTPResponseInfo response = Post("/POST/OUTCOME", kValidOutcome);
  EXPECT_EQ(response.ResponseNo, 201);
  EXPECT_EQ(response.ResponseText, "Outcome added");
  EXPECT_EQ(response.ContentBody, "");
  // EmbryoID chooses slide and well and gets no row of its own, which leaves six of the seven
  // members. LiveBornBabies is stored under the name LiveBorn, and the date as a day number
  // counted from 1899-12-30: 2021.03.25 becomes 44280.
  EXPECT_EQ(OutcomeRows(1),
            (std::vector<std::string>{"HCGTest=Positive", "GestationalSacs=1", "FetalHeartBeat=1",
                                      "LiveBorn=0.5", "Abortion=No", "TransferDate=44280"}));
}

TEST_F(OutcomeRoutes, SecondOutcomeReplacesTheFirst) {
  Start();
  ASSERT_EQ(Post("/POST/OUTCOME", kValidOutcome).ResponseNo, 201);
  // Zero is a value, not a missing member; a negative count is stored as unknown.
  const std::string second =
      R"({"EmbryoID":")" + kSlide +
      R"(-01","HCGTest":"Negative","GestationalSacs":0,"FetalHeartBeat":-1,"LiveBornBabies":0,)"
      R"("Abortion":"Unknown","TransferDate":"2021.4.2"})";
  // "-01" must name the same well as "-1", or the rows would not replace the first outcome. The
  // date also comes without leading zeros.
  const THTTPResponseInfo response = Post("/POST/OUTCOME", second);
  EXPECT_EQ(response.ResponseNo, 201);
  // Six rows and not twelve: the earlier outcome is removed, not added to. 2021.4.2 lies eight
  // days after the first date, hence 44288 after 44280.
  EXPECT_EQ(OutcomeRows(1), (std::vector<std::string>{"HCGTest=Negative", "GestationalSacs=0",
                                                      "FetalHeartBeat=Unknown", "LiveBorn=0",
                                                      "Abortion=Unknown", "TransferDate=44288"}));
  // Replacing the outcome of well 1 must not create rows for another well of the slide.
  EXPECT_EQ(OutcomeRows(3), std::vector<std::string>{});
}

// Posts a series of bad bodies to one running installation and checks that none leaves a row
// behind.
TEST_F(OutcomeRoutes, RefusedOutcomesStoreNothing) {
  struct TOutcomeCase {
    const char* Name;
    std::string Body;
    int Status;
    std::string Text;  // exact, or the prefix when it ends in "*"
  };
  // Several bodies have more than one fault, which pins the order of the checks. Missing members
  // come first and are listed together, then the identifier, then HCGTest before Abortion: the
  // well 17 body also has a wrong HCGTest, and the "positive" body a wrong Abortion, yet only the
  // earlier fault is named.
  const TOutcomeCase cases[] = {
      {"not JSON", "EmbryoID=x", 400, "JSON content is invalid"},
      {"an array", "[1]", 400, "JSON content is invalid"},
      {"two members missing",
       R"({"EmbryoID":")" + kEmbryo1 +
           R"(","HCGTest":"Positive","FetalHeartBeat":1,"LiveBornBabies":1,"TransferDate":"2021.03.25"})",
       400, "Missing parameters: GestationalSacs, Abortion"},
      {"everything missing, in member order", "{}", 400,
       "Missing parameters: EmbryoID, HCGTest, GestationalSacs, FetalHeartBeat, LiveBornBabies, "
       "Abortion, TransferDate"},
      {"empty texts are missing, null numbers too",
       R"({"EmbryoID":"","HCGTest":"","GestationalSacs":null,"FetalHeartBeat":1,)"
       R"("LiveBornBabies":1,"Abortion":"No","TransferDate":""})",
       400, "Missing parameters: EmbryoID, HCGTest, GestationalSacs, TransferDate"},
      {"well 17 before the value checks",
       R"({"EmbryoID":")" + kSlide +
           R"(-17","HCGTest":"positive","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,)"
           R"("Abortion":"No","TransferDate":"2021.03.25"})",
       400, "EmbryoID is invalid: " + kSlide + "-17"},
      {"HCG test value is case-sensitive",
       R"({"EmbryoID":")" + kEmbryo1 +
           R"(","HCGTest":"positive","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,)"
           R"("Abortion":"no","TransferDate":"2021.03.25"})",
       400,
       "'HCGTest' value is invalid: positive. Accepted values are 'Positive', 'Negative', "
       "'Unknown'"},
      {"abortion value is case-sensitive",
       R"({"EmbryoID":")" + kEmbryo1 +
           R"(","HCGTest":"Unknown","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,)"
           R"("Abortion":"no","TransferDate":"2021.03.25"})",
       400, "'Abortion' value invalid: no. Accepted values are 'No', 'Yes', 'Unknown'"},
      {"transfer date day first",
       R"({"EmbryoID":")" + kEmbryo1 +
           R"(","HCGTest":"Unknown","GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1,)"
           R"("Abortion":"Yes","TransferDate":"25.03.2021"})",
       400, "25.03.2021 is not a valid date"},
      {"a count sent as text",
       R"({"EmbryoID":")" + kEmbryo1 +
           R"(","HCGTest":"Positive","GestationalSacs":"two","FetalHeartBeat":1,)"
           R"("LiveBornBabies":1,"Abortion":"No","TransferDate":"2021.03.25"})",
       400, "'GestationalSacs' value is invalid: two"},
  };
  Start();
  for (const TOutcomeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THTTPResponseInfo response = Post("/POST/OUTCOME", c.Body);
    EXPECT_EQ(response.ResponseNo, c.Status);
    // The empty check comes first because back() on an empty string is undefined. rfind with
    // position 0 can match only at the start, so a result of 0 means that the answer begins with
    // the text before the "*".
    if (!c.Text.empty() && c.Text.back() == '*')
      EXPECT_EQ(response.ResponseText.rfind(c.Text.substr(0, c.Text.size() - 1), 0), 0u)
          << response.ResponseText;
    else
      EXPECT_EQ(response.ResponseText, c.Text);
    EXPECT_EQ(response.ContentBody, "");
  }
  // Counts over all slides and wells, so an outcome stored under a wrong identifier would show up
  // too. One count after the loop is enough, since the cases share the same file.
  EXPECT_EQ(Install().Main().Rows("SELECT count(*) FROM Well WHERE Type='Outcome'"),
            std::vector<std::string>{"0"});
}

// A count is kept as a single and given back as an integer: every whole number up to 2^24 makes
// the trip unchanged, and anything beyond it is refused before the stored outcome is touched.
TEST_F(OutcomeRoutes, CountsAreKeptExactOrRefused) {
  // The counts are pasted in as raw JSON. A caller can send a bare number or, by adding the quotes
  // itself, a number sent as text.
  const auto body = [](const std::string& ASacs, const std::string& AHeartBeat,
                       const std::string& ALiveBorn) {
    return R"({"EmbryoID":")" + kEmbryo1 + R"(","HCGTest":"Positive","GestationalSacs":)" + ASacs +
           R"(,"FetalHeartBeat":)" + AHeartBeat + R"(,"LiveBornBabies":)" + ALiveBorn +
           R"(,"Abortion":"No","TransferDate":"2021.03.25"})";
  };
  // Reads the outcome back through the public route, so the tests cover the way from posted number
  // to stored text to answered integer. The date and patient match the body above.
  const auto transferInfo = [this] {
    return Send("/GET/TRANSFERINFO", {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}})
        .ContentBody;
  };
  Start();
  // The edges of the range; a negative count is stored as unknown, as always.
  ASSERT_EQ(Post("/POST/OUTCOME", body("16777216", "-16777216", "\"16777215\"")).ResponseNo, 201);
  const std::vector<std::string> stored = OutcomeRows(1);
  // 16777216 is 2^24. A single has 24 significant bits, so the next whole number, 16777217, would
  // come back as 16777216. The live-born count was posted as text and is stored like a number.
  EXPECT_EQ(stored, (std::vector<std::string>{"HCGTest=Positive", "GestationalSacs=16777216",
                                              "FetalHeartBeat=Unknown", "LiveBorn=16777215",
                                              "Abortion=No", "TransferDate=44280"}));
  const std::string answer = transferInfo();
  // The stored "Unknown" comes back as -1, and the other two counts as plain integers without
  // loss.
  EXPECT_NE(answer.find(R"("GestationalSacs":16777216,"FetalHeartBeat":-1,)"
                        R"("LiveBornBabies":16777215)"),
            std::string::npos)
      << answer;

  // Each value in each count member; the text shows the value as the body model writes it.
  const std::pair<std::string, std::string> refused[] = {
      {"16777217", "16777217"},
      {"-16777217", "-16777217"},
      {"16777216.5", "16777216.5"},
      {"2147483648", "2147483648"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1e308", "1e+308"},
      {"-1e308", "-1e+308"},
      {"\"16777217\"", "16777217"},
      {"\"1e308\"", "1e308"},
  };
  // Tries each value in each member in turn, with 1 in the other two, so the refusal can only come
  // from the member named in the message.
  for (const char* member : {"GestationalSacs", "FetalHeartBeat", "LiveBornBabies"}) {
    // The shown form can differ from the sent one. 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds, so it appears as a floating-point number, while a value sent
    // as text appears just as it was sent. -16777217 is refused although -16777216 is stored as
    // unknown: the range counts before the sign.
    for (const auto& [value, shown] : refused) {
      SCOPED_TRACE(std::string(member) + " " + value);
      // The conversion to std::string makes this a comparison of the characters. Two const char
      // pointers would be compared by address.
      const std::string sacs = member == std::string("GestationalSacs") ? value : "1";
      const std::string heartBeat = member == std::string("FetalHeartBeat") ? value : "1";
      const std::string liveBorn = member == std::string("LiveBornBabies") ? value : "1";
      const THTTPResponseInfo response = Post("/POST/OUTCOME", body(sacs, heartBeat, liveBorn));
      EXPECT_EQ(response.ResponseNo, 400);
      EXPECT_EQ(response.ResponseText, "'" + std::string(member) + "' value is invalid: " + shown);
    }
  }
  // The first value found out of range is named, in member order.
  EXPECT_EQ(Post("/POST/OUTCOME", body("1", "1e308", "2147483648")).ResponseText,
            "'FetalHeartBeat' value is invalid: 1e+308");
  // After all the refusals the first outcome must still be there in full. This would fail if the
  // old rows were removed before the new values had been checked.
  EXPECT_EQ(OutcomeRows(1), stored);
  EXPECT_EQ(transferInfo(), answer);
}

// An identifier of the right form is not enough: the slide must be in the main database and the
// well one of its embryo wells, or nothing is stored. Counts may still be fractional or negative.
TEST_F(OutcomeRoutes, OutcomeOnlyForAnEmbryoOfTheInstallation) {
  // ACounts is a ready piece of JSON with all three count members, without a comma at either end,
  // because the surrounding text supplies them.
  const auto body = [](const std::string& AEmbryoID, const std::string& ACounts) {
    return R"({"EmbryoID":")" + AEmbryoID + R"(","HCGTest":"Positive",)" + ACounts +
           R"(,"Abortion":"No","TransferDate":"2021.03.25"})";
  };
  const std::string counts = R"("GestationalSacs":1,"FetalHeartBeat":1,"LiveBornBabies":1)";
  // All four identifiers have the right form, so only a look into the database can refuse them.
  // They fail at different points: no such slide, a slide without embryos, and wells of an
  // existing slide that hold no embryo.
  struct TUnknown {
    const char* Name;
    std::string EmbryoID;
  } const unknown[] = {
      {"slide not in the main database", "D2099.01.01_S0009_I001-1"},
      {"slide without embryos", kSlideEmpty + "-1"},
      {"well without an embryo", kSlide + "-2"},
      {"well never used", kSlide + "-16"},
  };
  Start();
  for (const TUnknown& c : unknown) {
    SCOPED_TRACE(c.Name);
    const THTTPResponseInfo response = Post("/POST/OUTCOME", body(c.EmbryoID, counts));
    EXPECT_EQ(response.ResponseNo, 400);
    // The text is the same as for a malformed identifier, so the client is not told which of the
    // two it was.
    EXPECT_EQ(response.ResponseText, "EmbryoID is invalid: " + c.EmbryoID);
  }
  // Must be counted before the next post, which is accepted and does store rows.
  EXPECT_EQ(Install().Main().Rows("SELECT count(*) FROM Well WHERE Type='Outcome'"),
            std::vector<std::string>{"0"});

  // The counterpart to the refusals: well 3 of the same slide has an embryo, so the same kind of
  // body is accepted. The fractions 1.5 and 0.25 are kept, and -2 becomes "Unknown".
  const THTTPResponseInfo stored =
      Post("/POST/OUTCOME",
           body(kEmbryo3, R"("GestationalSacs":1.5,"FetalHeartBeat":-2,"LiveBornBabies":0.25)"));
  EXPECT_EQ(stored.ResponseNo, 201) << stored.ResponseText;
  EXPECT_EQ(OutcomeRows(3), (std::vector<std::string>{"HCGTest=Positive", "GestationalSacs=1.5",
                                                      "FetalHeartBeat=Unknown", "LiveBorn=0.25",
                                                      "Abortion=No", "TransferDate=44280"}));
}

// A long identifier is shown cut in the answer and the audit line.
TEST_F(OutcomeRoutes, LongEmbryoIDIsShownCut) {
  Start();
  // Far longer than the part that is shown, so an uncut identifier would be seen at once in the
  // answer and in the audit line.
  const std::string embryoID(5000, 'E');
  const THTTPResponseInfo response = Post(
      "/POST/OUTCOME", R"({"EmbryoID":")" + embryoID +
                           R"(","HCGTest":"Positive","GestationalSacs":1,"FetalHeartBeat":1,)"
                           R"("LiveBornBabies":1,"Abortion":"No","TransferDate":"2021.03.25"})");
  EXPECT_EQ(response.ResponseNo, 400);
  // The first 256 characters and one ellipsis, which takes three bytes in UTF-8, so 259 bytes in
  // all.
  const std::string shown = std::string(256, 'E') + "\xE2\x80\xA6";  // "…"
  EXPECT_EQ(response.ResponseText, "EmbryoID is invalid: " + shown);
  const std::vector<std::string> lines = AuditLines();
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  const std::string& audit = lines.back();
  // Only the end of the line is compared, as the front is not part of this check. Ending exactly
  // with the cut text also proves that nothing of the rest follows. A failure prints the length
  // and not the whole line.
  EXPECT_TRUE(audit.ends_with("603 : Posting outcome: " + shown)) << audit.size();
}

TEST_F(OutcomeRoutes, OutcomeOnABusyDatabaseIsRetriedThenAnswered503) {
  // Two retries after the first attempt make three attempts in all, which is the number of audit
  // lines expected below.
  Start(/*retryAttempts=*/2);
  // Another program holds the write lock of the main file.
  Install().Main().Exec("BEGIN IMMEDIATE");
  // The lock is held during the whole call, so no attempt can write and the answer is given only
  // when the retries are used up.
  const THTTPResponseInfo response = Post("/POST/OUTCOME", kValidOutcome);
  // The lock is given up only after the answer has arrived, so no attempt of that request can
  // still succeed.
  Install().Main().Exec("ROLLBACK");
  EXPECT_EQ(response.ResponseNo, 503);
  EXPECT_EQ(response.ResponseText, "Database is busy. Please wait a moment and try again");
  int entries = 0;
  for (const std::string& line : AuditLines())
    if (line.find("603 : Posting outcome: " + kEmbryo1) != std::string::npos) ++entries;
  EXPECT_EQ(entries, 3);  // one per attempt
  // The failed attempts must leave nothing behind, not even part of the six rows.
  EXPECT_EQ(OutcomeRows(1), std::vector<std::string>{});
}

// Looks up a patient by barcode. The parameter name is matched without regard to case, as
// "barcode" and "Barcode" both work, and exactly one parameter is accepted.
TEST_F(OutcomeRoutes, Barcodes) {
  Install().AddBarcode("BC1", "IDX1", "T1");
  // With an empty treatment here and a patient without a last name, two members must be left out
  // of the answer.
  Install().AddBarcode("BC2", "IDX2", "");
  Start();
  // The two kinds of 400 differ. A wrong number of parameters gives "Missing parameter", even when
  // two barcodes are sent, while a single parameter that is empty or has another name gives "not
  // specified". An unknown barcode is no error but a 204 with a text and no body.
  const TCase cases[] = {
      {"found",
       "/GET/BARCODEINFO",
       {{"barcode", "BC1"}},
       200,
       "",
       R"({"PatientIDx":"IDX1","PatientID":"ID1","FirstName":"Anna","LastName":"Berg",)"
       R"("TreatmentName":"T1"})"},
      {"empty texts left out",
       "/GET/BARCODEINFO",
       {{"Barcode", "BC2"}},
       200,
       "",
       R"({"PatientIDx":"IDX2","PatientID":"ID2","FirstName":"Bo"})"},
      {"unknown",
       "/GET/BARCODEINFO",
       {{"barcode", "BC9"}},
       204,
       "No information found for Barcode: BC9",
       ""},
      {"no parameter", "/GET/BARCODEINFO", {}, 400, "Missing parameter: Expected ('Barcode')", ""},
      {"two parameters",
       "/GET/BARCODEINFO",
       {{"barcode", "BC1"}, {"barcode", "BC2"}},
       400,
       "Missing parameter: Expected ('Barcode')",
       ""},
      {"empty", "/GET/BARCODEINFO", {{"barcode", ""}}, 400, "Barcode is not specified", ""},
      {"other name", "/GET/BARCODEINFO", {{"code", "BC1"}}, 400, "Barcode is not specified", ""},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(OutcomeRoutes, SystemInfo) {
  // One setting is stored as an integer and the other as text. The answer must turn 1 into
  // "Enabled" and the text "12" into the number 12.
  Install().AddServerInfo("DBGuidedAnnotation", 1LL);
  Install().AddServerInfo("DBVersion", std::string("12"));
  Install().AddInstrument(1, 1, "2.1");
  // An empty version is left out of the answer instead of being sent as an empty text.
  Install().AddInstrument(2, 5, "");
  Install().AddInstrument(3, 9, "0.9");  // a type the table does not know
  Start();
  // A parameter the route does not use is ignored here, unlike the routes that check how many they
  // get. Types 1 and 5 are given by name, and 9 becomes "Unknown" without dropping the instrument
  // from the list.
  Check({"three instruments",
         "/GET/SYSTEMINFO",
         {{"ignored", "1"}},
         200,
         "",
         R"({"GuidedAnnotationStatus":"Enabled","DatabaseVersion":12,"InstrumentList":[)"
         R"({"InstrumentNumber":1,"InstrumentType":"Melka","InstrumentVersion":"2.1"},)"
         R"({"InstrumentNumber":2,"InstrumentType":"Kevra"},)"
         R"({"InstrumentNumber":3,"InstrumentType":"Unknown","InstrumentVersion":"0.9"}]})"});
}

// Missing settings fall back to "Disabled" and 0, and the list is sent empty. No instrument rows
// is still a 200, in contrast to the 204 of WithoutOngoingFile.
TEST_F(OutcomeRoutes, SystemInfoWithoutInstrumentRows) {
  Start();
  Check({"no rows at all",
         "/GET/SYSTEMINFO",
         {},
         200,
         "",
         R"({"GuidedAnnotationStatus":"Disabled","DatabaseVersion":0,"InstrumentList":[]})"});
}

// Derives from TEmbryoTest directly, so the SetUp of OutcomeRoutes, which adds the standard rows,
// does not run here.
class WithoutOngoingFile : public TEmbryoTest {
 protected:
  WithoutOngoingFile() : TEmbryoTest({false, "OxaScoresDB.fdb"}) {}
};

TEST_F(WithoutOngoingFile, SystemInfoFindsNoInstrument) {
  Start();
  const THTTPResponseInfo response = Send("/GET/SYSTEMINFO");
  // Without the file the whole answer is a 204, so the settings of the main file are not sent
  // either.
  EXPECT_EQ(response.ResponseNo, 204);
  EXPECT_EQ(response.ResponseText, "No information found about the instrument");
  EXPECT_EQ(response.ContentBody, "");
}

// Lists the transfer dates of a patient, who is looked up first: a known one without transfers
// gets a 204 and an unknown one a 400.
TEST_F(OutcomeRoutes, Transfers) {
  AddOutcome(kSlide, 1, "TransferDate", "44280");
  // 120 days after 44280, which the answer must show as 2021.07.23.
  AddOutcome(kSlide, 3, "TransferDate", "44400");
  Start();
  // The stored day numbers come back as dates with leading zeros, here in ascending order. "ID1"
  // belongs to the same patient as "IDX1" but is refused, because only the PatientIDx is searched.
  const TCase cases[] = {
      {"two dates",
       "/GET/TRANSFERS",
       {{"patientIDx", "IDX1"}},
       200,
       "",
       R"({"TransferList":["2021.03.25","2021.07.23"]})"},
      {"patient without transfers",
       "/GET/TRANSFERS",
       {{"patientIDx", "IDX2"}},
       204,
       "No transfers found for patientIDx: IDX2",
       ""},
      {"unknown patient",
       "/GET/TRANSFERS",
       {{"patientIDx", "IDX9"}},
       400,
       "Patient is not found in database",
       ""},
      {"the clinic's ID is not the key",
       "/GET/TRANSFERS",
       {{"patientIDx", "ID1"}},
       400,
       "Patient is not found in database",
       ""},
      {"no parameter", "/GET/TRANSFERS", {}, 400, "Missing parameter: Expected ('PatientIDx')", ""},
      {"empty key", "/GET/TRANSFERS", {{"patientIDx", ""}}, 400, "PatientIDx is not specified", ""},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(OutcomeRoutes, TransferInfoSumsTheCountsOfOneDate) {
  // Two embryos transferred together; comments written on the first one.
  const std::string second = "D2021.03.15_S0005_I001";
  // A second slide of the same patient, so the sum has to reach across slides and not only across
  // the wells of one.
  Install().AddSlide(second, "IDX1", "T1", Fertilization());
  // The empty AbortionComment must leave no trace in the answer. Abortion is stored under that
  // name but answered as "Miscarriage".
  const std::vector<std::pair<std::string, std::string>> well1 = {
      {"TransferDate", "44280"}, {"TransferComment", "fresh"},  {"HCGTest", "Positive"},
      {"GestationalSacs", "1"},  {"FetalHeartBeat", "1"},       {"LiveBorn", "0.5"},
      {"Abortion", "No"},        {"TransferMedia", "Medium A"}, {"AbortionComment", ""}};
  for (const auto& [par, val] : well1) AddOutcome(kSlide, 1, par, val);
  // Has no comment, medium or abortion rows, so those texts in the answer can only come from the
  // first embryo. The sacs add up to 1 + 2 = 3.
  const std::vector<std::pair<std::string, std::string>> well2 = {{"TransferDate", "44280"},
                                                                  {"GestationalSacs", "2"},
                                                                  {"FetalHeartBeat", "Unknown"},
                                                                  {"LiveBorn", "2"},
                                                                  {"HCGTest", "Positive"}};
  for (const auto& [par, val] : well2) AddOutcome(second, 2, par, val);
  Start();
  // 0.5 + 2 rounds half away from zero to 3; one unknown heart beat count makes the sum -1.
  Check({"",
         "/GET/TRANSFERINFO",
         {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}},
         200,
         "",
         R"({"TransferComment":"fresh","TransferMedia":"Medium A","HCGTest":"Positive",)"
         R"("GestationalSacs":3,"FetalHeartBeat":-1,"LiveBornBabies":3,"Miscarriage":"No",)"
         R"("EmbryoIdList":[")" +
             kEmbryo1 + R"(",")" + second + R"(-2"]})"});
}

TEST_F(OutcomeRoutes, TransferInfoCountsTextsThatAreNoFiniteNumbersAsZero) {
  // Only wells 1 and 6 hold usable numbers, so the sum is 1 + 2 = 3. "inf" and "nan" are the ones
  // to watch, as common number parsers accept them, and "1e999" is too large even for a double.
  const std::vector<std::pair<int, std::string>> sacs = {{1, "1"},   {2, "inf"},   {3, "nan"},
                                                         {4, "two"}, {5, "1e999"}, {6, "2"}};
  for (const auto& [well, val] : sacs) {
    AddOutcome(kSlide, well, "TransferDate", "44280");
    AddOutcome(kSlide, well, "GestationalSacs", val);
  }
  Start();
  const THTTPResponseInfo response =
      Send("/GET/TRANSFERINFO", {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}});
  ASSERT_EQ(response.ResponseNo, 200) << response.ResponseText;
  // Parsed and compared by member, since only the sums and the number of embryos matter here.
  const auto answer = TDataManager::TJSON::parse(response.ContentBody);
  EXPECT_EQ(answer["GestationalSacs"], 3);
  // No well has a heart beat row. A missing count adds 0, whereas a stored "Unknown" would turn
  // the sum into -1.
  EXPECT_EQ(answer["FetalHeartBeat"], 0);
  // A count that cannot be read does not drop its embryo: all six wells are still listed.
  EXPECT_EQ(answer["EmbryoIdList"].size(), 6u);
}

// Sums too large for the answer must end at the largest 32-bit integer, 2147483647, and not wrap
// round or fail.
TEST_F(OutcomeRoutes, TransferInfoSumsBeyondTheFloatRangeSaturate) {
  AddOutcome(kSlide, 1, "TransferDate", "44280");
  // Already above the largest single, about 3.4e38, but finite as a double. It therefore
  // saturates, where "1e999" in the test before counts as zero.
  AddOutcome(kSlide, 1, "GestationalSacs", "1e39");
  // Fits a single by itself. Only together with the 3e38 of well 2 does the sum, 6e38, leave the
  // range.
  AddOutcome(kSlide, 1, "LiveBorn", "3e38");
  AddOutcome(kSlide, 2, "TransferDate", "44280");
  AddOutcome(kSlide, 2, "LiveBorn", "3e38");
  Start();
  const THTTPResponseInfo response =
      Send("/GET/TRANSFERINFO", {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}});
  ASSERT_EQ(response.ResponseNo, 200) << response.ResponseText;
  const auto answer = TDataManager::TJSON::parse(response.ContentBody);
  EXPECT_EQ(answer["GestationalSacs"], 2147483647);
  EXPECT_EQ(answer["LiveBornBabies"], 2147483647);
}

// A slide whose embryos were transferred on two dates (fresh, then frozen months later): each
// date answers with its own embryos and counts only.
TEST_F(OutcomeRoutes, TransferInfoKeepsTheDatesOfOneSlideApart) {
  AddOutcome(kSlide, 1, "TransferDate", "44280");
  AddOutcome(kSlide, 1, "GestationalSacs", "1");
  AddOutcome(kSlide, 1, "HCGTest", "Negative");
  // Same slide and same patient as well 1, so the date is all that separates the two outcomes.
  AddOutcome(kSlide, 3, "TransferDate", "44400");
  AddOutcome(kSlide, 3, "GestationalSacs", "2");
  AddOutcome(kSlide, 3, "HCGTest", "Positive");
  Start();
  // The results are opposite on purpose: a mix-up would show as a sum of 3 sacs, the wrong HCGTest
  // or a second embryo in the list. The second date is sent without a leading zero and must still
  // find 44400. Texts that were never stored are left out, while missing counts are answered as 0.
  const TCase cases[] = {
      {"fresh transfer",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}},
       200,
       "",
       R"({"HCGTest":"Negative","GestationalSacs":1,"FetalHeartBeat":0,"LiveBornBabies":0,)"
       R"("EmbryoIdList":[")" +
           kEmbryo1 + R"("]})"},
      {"frozen-embryo transfer",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.7.23"}, {"patientIDx", "IDX1"}},
       200,
       "",
       R"({"HCGTest":"Positive","GestationalSacs":2,"FetalHeartBeat":0,"LiveBornBabies":0,)"
       R"("EmbryoIdList":[")" +
           kEmbryo3 + R"("]})"},
  };
  for (const TCase& c : cases) Check(c);
}

// One transfer is stored for 2021.03.25, so the 204 case one day later shows that the date is
// matched exactly.
TEST_F(OutcomeRoutes, TransferInfoRefusals) {
  AddOutcome(kSlide, 1, "TransferDate", "44280");
  Start();
  // When both values are empty, the date is the one named. 2021 is no leap year, so 2021.02.29 has
  // a valid form but is no day. Exactly two parameters are needed: a third one is refused even
  // though the two required ones are present.
  const TCase cases[] = {
      // The date in the host's short form, joined to "and" without a blank.
      {"no transfer on that date",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.26"}, {"patientIDx", "IDX1"}},
       204,
       "No transfers found for transfer date: 2021-03-26and patientIDx: IDX1",
       ""},
      {"unknown patient",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX9"}},
       400,
       "Patient is not found in database",
       ""},
      {"both empty",
       "/GET/TRANSFERINFO",
       {{"transferDate", ""}, {"patientIDx", ""}},
       400,
       "TransferDate is not specified",
       ""},
      {"key empty",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", ""}},
       400,
       "PatientIDx is not specified",
       ""},
      {"no such day",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.02.29"}, {"patientIDx", "IDX1"}},
       400,
       "2021.02.29 is not a valid date",
       ""},
      {"one parameter",
       "/GET/TRANSFERINFO",
       {{"patientIDx", "IDX1"}},
       400,
       "Missing parameter: Expected ('TransferDate', 'PatientIDx')",
       ""},
      {"three parameters",
       "/GET/TRANSFERINFO",
       {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}, {"x", ""}},
       400,
       "Missing parameter: Expected ('TransferDate', 'PatientIDx')",
       ""},
  };
  for (const TCase& c : cases) Check(c);
}

// Each route writes one audit line with its code and text, also when it then refuses the input.
TEST_F(OutcomeRoutes, EveryRouteWritesItsAuditLine) {
  Start();
  // Most requests lack their parameters and are refused, which shows that the line is written
  // before the input is checked. "/get/oxascore" is in lower case on purpose, as routes are
  // matched without regard to case.
  const struct {
    const char* Route;
    TParamList Params;
    const char* Body;
    std::string Line;
  } cases[] = {
      {"/GET/EMBRYOID", {}, nullptr, "604 : Getting embryo IDs"},
      {"/GET/FERTILIZATIONTIME", {}, nullptr, "611 : Getting fertilization time"},
      {"/GET/ANNOTATION", {}, nullptr, "606 : Getting annotations"},
      {"/GET/EVALUATION", {}, nullptr, "607 : Getting evaluation"},
      {"/GET/EMBRYOFATE", {}, nullptr, "603 : Getting embryo fate"},
      {"/GET/EMBRYODETAILS", {}, nullptr, "604 : Getting embryo details"},
      {"/GET/EMBRYODATA", {}, nullptr, "604 : Getting embryo data"},
      {"/get/oxascore", {{"x", "1"}}, nullptr, "607 : Getting OxaScore"},
      {"/POST/OUTCOME", {}, R"({"EmbryoID":"abc"})", "603 : Posting outcome: abc"},
      {"/GET/BARCODEINFO", {}, nullptr, "608 : Getting barcode info"},
      {"/GET/SYSTEMINFO", {}, nullptr, "609 : Getting system info"},
      {"/GET/TRANSFERS", {}, nullptr, "610 : Getting transfers"},
      {"/GET/TRANSFERINFO", {}, nullptr, "610 : Getting transfer info"},
  };
  std::size_t expectedLines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Route);
    // A local copy, because Send takes a pointer to the body. A null pointer, not an empty string,
    // stands for a request without one.
    std::string body = c.Body ? c.Body : "";
    Send(c.Route, c.Params, c.Body ? &body : nullptr);
    const std::vector<std::string> lines = AuditLines();
    // The counter is raised inside the comparison, so each request must add exactly one line.
    // ASSERT ends the test on a mismatch, since later counts would be off as well, and keeps
    // back() from running on an empty list.
    ASSERT_EQ(lines.size(), ++expectedLines);
    // Searches within the line, because what stands before the audit mark is not checked here.
    EXPECT_NE(lines.back().find(" : AUDIT   : " + c.Line), std::string::npos) << lines.back();
  }
  // A POST whose body is no JSON object writes none.
  Post("/POST/OUTCOME", "not json");
  // The counter was not raised for the last post, so the number of lines must be unchanged.
  EXPECT_EQ(AuditLines().size(), expectedLines);
}

// A lookup that fails in the database answers 500 with the name of the lookup.
struct TBrokenCase {
  const char* Name;
  const char* File;  // "main", "patients", "ongoing", "score"
  const char* SQL;
  const char* Route;
  TParamList Params;
  const char* Text;
  // GoogleTest finds this function through the type of its argument and prints the case name.
  // Without it, the parameter would appear as raw bytes in the test output.
  friend void PrintTo(const TBrokenCase& c, std::ostream* os) { *os << c.Name; }
};

// Takes the rows and helpers of OutcomeRoutes and adds the parameter, so each broken case runs on
// a fresh fixture.
class BrokenTable : public OutcomeRoutes, public ::testing::WithParamInterface<TBrokenCase> {};

TEST_P(BrokenTable, AnswersTheFailedLookup) {
  const TBrokenCase& c = GetParam();
  // These rows must go in before the SQL of the case runs: afterwards the table they belong to may
  // have been renamed.
  Install().AddScore(kSlide, 1, 0.5, 1, "v", 44270.0);
  AddOutcome(kSlide, 1, "TransferDate", "44280");
  Start();
  // A std::string, so the comparisons below look at the characters and not at the pointers. A name
  // other than the first three selects the score file.
  const std::string file = c.File;
  auto& db = file == "main"       ? Install().Main()
             : file == "patients" ? Install().Patients()
             : file == "ongoing"  ? Install().Ongoing()
                                  : Install().Score();
  // The damage is done after Start(), so the server comes up with intact tables and meets the
  // error only while answering the request.
  db.Exec(c.SQL);
  // Complete and valid, so the outcome case gets past the checks of the body and fails on the
  // database.
  std::string body = R"({"EmbryoID":")" + kEmbryo1 +
                     R"(","HCGTest":"Positive","GestationalSacs":1,"FetalHeartBeat":1,)"
                     R"("LiveBornBabies":1,"Abortion":"No","TransferDate":"2021.03.25"})";
  // Only the POST route gets the body. The other routes are sent a null pointer.
  const bool post = std::string(c.Route) == "/POST/OUTCOME";
  const THTTPResponseInfo response = Send(c.Route, c.Params, post ? &body : nullptr);
  EXPECT_EQ(response.ResponseNo, 500);
  EXPECT_EQ(response.ResponseText, c.Text);
  EXPECT_EQ(response.ContentBody, "");
}

// These three sets carry the parameters their routes need, so a request gets past the parameter
// checks and reaches the broken table.
const TParamList kTreatment = {{"patientIDx", "IDX1"}, {"treatmentName", "T1"}};
const TParamList kEmbryo = {{"embryoID", kSlide + "-1"}};
const TParamList kTransfer = {{"transferDate", "2021.03.25"}, {"patientIDx", "IDX1"}};

// Routes with several lookups appear once for each, and the choice of table decides which one
// fails. For "/GET/TRANSFERS", renaming IDTable breaks the patient lookup, while renaming Well
// lets the patient be found and breaks the step after it. "/GET/SYSTEMINFO" is split in the same
// way between the main and the ongoing file.
INSTANTIATE_TEST_SUITE_P(
    Lookups, BrokenTable,
    ::testing::Values(
        TBrokenCase{"slides", "main", "ALTER TABLE General RENAME TO Gone", "/GET/EMBRYOID",
                    kTreatment, "Error during EmbryoID lookup"},
        TBrokenCase{"wells", "main",
                    // Reading an embryo row fails at run time (abs of the smallest integer
                    // overflows); the slide rows still read.
                    "ALTER TABLE General RENAME TO G3;"
                    "CREATE VIEW General AS SELECT ID, Type, Par, CASE WHEN Par LIKE 'Embryo%' "
                    "THEN abs(-9223372036854775807 - 1) ELSE Val END AS Val, Time FROM G3",
                    "/GET/EMBRYOID", kTreatment, "Error during EmbryoID lookup"},
        TBrokenCase{"fertilization", "main", "ALTER TABLE General RENAME TO Gone",
                    "/GET/FERTILIZATIONTIME", kEmbryo, "Error during fertilization time lookup"},
        TBrokenCase{"annotations", "main", "ALTER TABLE Well RENAME TO Gone", "/GET/ANNOTATION",
                    kEmbryo, "Error during annotation lookup"},
        TBrokenCase{"evaluation", "main", "ALTER TABLE Well RENAME TO Gone", "/GET/EVALUATION",
                    kEmbryo, "Error during evaluation lookup"},
        TBrokenCase{"fate", "main", "ALTER TABLE Well RENAME TO Gone", "/GET/EMBRYOFATE", kEmbryo,
                    "Error during embryo fate lookup"},
        TBrokenCase{"details", "main", "ALTER TABLE General RENAME TO Gone", "/GET/EMBRYODETAILS",
                    kEmbryo, "Error during embryo details lookup"},
        TBrokenCase{"data: annotations", "main", "ALTER TABLE Well RENAME TO Gone",
                    "/GET/EMBRYODATA", kTreatment, "Error during annotation lookup"},
        TBrokenCase{"scores",
                    "score",
                    "ALTER TABLE Scores RENAME TO Gone",
                    "/GET/OXASCORE",
                    {},
                    "Error during OxaScore lookup"},
        TBrokenCase{"one score", "score", "ALTER TABLE Scores RENAME TO Gone", "/GET/OXASCORE",
                    kEmbryo, "Error during OxaScore lookup"},
        TBrokenCase{"outcome",
                    "main",
                    "ALTER TABLE Well RENAME TO Gone",
                    "/POST/OUTCOME",
                    {},
                    "Error while posting outcome"},
        TBrokenCase{"barcode",
                    "patients",
                    "ALTER TABLE Barcodes RENAME TO Gone",
                    "/GET/BARCODEINFO",
                    {{"barcode", "BC1"}},
                    "Error during barcode lookup"},
        TBrokenCase{"system",
                    "main",
                    "ALTER TABLE General RENAME TO Gone",
                    "/GET/SYSTEMINFO",
                    {},
                    "Error during system info lookup"},
        TBrokenCase{"instruments",
                    "ongoing",
                    "ALTER TABLE Instrument RENAME TO Gone",
                    "/GET/SYSTEMINFO",
                    {},
                    "Error during instrument info lookup"},
        TBrokenCase{"patient of transfers",
                    "patients",
                    "ALTER TABLE IDTable RENAME TO Gone",
                    "/GET/TRANSFERS",
                    {{"patientIDx", "IDX1"}},
                    "Error during patient lookup"},
        TBrokenCase{"transfers",
                    "main",
                    "ALTER TABLE Well RENAME TO Gone",
                    "/GET/TRANSFERS",
                    {{"patientIDx", "IDX1"}},
                    "Error during transfer lookup"},
        TBrokenCase{"patient of transfer info", "patients", "ALTER TABLE IDTable RENAME TO Gone",
                    "/GET/TRANSFERINFO", kTransfer, "Error during patient lookup"},
        TBrokenCase{"transfer info", "main", "ALTER TABLE Well RENAME TO Gone", "/GET/TRANSFERINFO",
                    kTransfer, "Error during transfer info lookup"}),
    [](const auto& AInfo) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "data:
      // annotations" becomes "data__annotations". The names must still differ after the
      // replacement, or the suite cannot be registered.
      std::string name;
      for (char ch : std::string(AInfo.param.Name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace embryotest

}  // namespace ovix
