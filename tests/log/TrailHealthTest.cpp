/*
 * Checks what happens when log lines cannot be written: each trail counts its losses, reports them
 * on stderr, and reports again once writing works. This state belongs to the process and not to
 * one log object, so the tests first bring the trail into a good state with Heal and compare
 * counters with their value from before. Stderr is captured around each step to see exactly which
 * reports it causes.
 */
#include "AuditLog.h"
#include "LogTesting.h"
#include "LogWriter.h"
#include "TrailHealth.h"

namespace ovix {

namespace {

class TrailHealthTest : public TTempFolderTest {
 protected:
  // Earlier tests of the process may have left the trail failing; one good line ends that.
  void Heal(TTrail ATrail) {
    TLog log;
    log.SetTrail(ATrail);
    log.SetPath(FFolder + "heal.log");
    // The good line may cause a report that writing works again, depending on what ran before;
    // capturing keeps it out of the output.
    testing::internal::CaptureStderr();
    log.LogError(100, "heal");
    testing::internal::GetCapturedStderr();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(TrailWritable(ATrail));
  }
};

// A file below a plain file can be neither created nor written, whoever runs the test.
TEST_F(TrailHealthTest, LostLinesOfEachTrailAreReportedOncePerFileAndCounted) {
  WriteFile(FFolder + "plain", "x");
  struct TCase {
    TTrail Trail;
    const char* Name;
  };
  const TCase cases[] = {{TTrail::GeneralLog, "general log"}, {TTrail::AuditFile, "audit file"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Heal(c.Trail);
    TLog log;
    log.SetTrail(c.Trail);
    const std::string lost = FFolder + "plain/" + c.Name + ".log";
    log.SetPath(lost);
    const std::uint64_t before = TrailFailures(c.Trail);
    testing::internal::CaptureStderr();
    log.LogError(130, "first");
    log.LogWarning(203, "second");
    log.LogCustom(601, "AUDIT", "third");
    // Three lost lines make one report, while the counter below rises by three.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("OvixPublicAPIApplication: write failed, ") + c.Name + ", " + lost +
                  ": Not a directory (entries are lost until it works again)\n");
    EXPECT_EQ(TrailFailures(c.Trail), before + 3);
    EXPECT_FALSE(TrailWritable(c.Trail));

    const std::string other = FFolder + "plain/other.log";  // a second file is a new report
    log.SetPath(other);
    testing::internal::CaptureStderr();
    log.LogError(130, "fourth");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(other + ": Not a directory"),
              std::string::npos);

    log.SetPath(FFolder + c.Name + ".log");
    testing::internal::CaptureStderr();
    log.LogError(130, "fifth");
    log.LogError(130, "sixth");
    // The four lost entries are three from the first file and one from the second. The sixth line
    // adds no further report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("OvixPublicAPIApplication: write works again, ") + c.Name + ", " +
                  FFolder + c.Name + ".log (4 entries lost)\n");
    EXPECT_TRUE(TrailWritable(c.Trail));
    // Recovery does not set the counter back; it keeps the total of lost lines.
    EXPECT_EQ(TrailFailures(c.Trail), before + 4);
  }
}

TEST_F(TrailHealthTest, TheAuditLogCountsAsTheAuditFile) {
  WriteFile(FFolder + "plain", "x");
  Heal(TTrail::AuditFile);
  const std::uint64_t general = TrailFailures(TTrail::GeneralLog);
  const std::uint64_t audit = TrailFailures(TTrail::AuditFile);
  testing::internal::CaptureStderr();
  {
    // The inner block ends the log's life before the captured text is read.
    TAuditLog log(FFolder + "plain/audit", AuditDaysToKeep);
    log.WriteEntry(601, "Getting patients");
  }
  const std::string reported = testing::internal::GetCapturedStderr();
  // Only the folder is compared, because the log picks the file name below it.
  EXPECT_NE(reported.find("write failed, audit file, " + FFolder + "plain/audit/"),
            std::string::npos)
      << reported;
  EXPECT_EQ(TrailFailures(TTrail::AuditFile), audit + 1);
  // The audit log's loss must not be charged to the general log.
  EXPECT_EQ(TrailFailures(TTrail::GeneralLog), general);
  // Leaves the trail healthy for the tests after this one.
  TAuditLog good(FFolder + "audit", AuditDaysToKeep);
  testing::internal::CaptureStderr();
  good.WriteEntry(601, "Getting patients");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(TrailWritable(TTrail::AuditFile));
}

}  // namespace

}  // namespace ovix
