// What the audit event of a request costs next to the request itself, inside the process and
// without the network: the mean time of "/GET/IMAGE" by run through the data manager, and the
// mean time of building and writing its event (records from the request and the answer, the
// JSON line, the SHA-256 of the chain, the append to the day file). Also the event of a JSON
// answer ("/GET/EMBRYODATA"), whose records are read from the answer. For a data folder made by
// ovix-make-installation.
//
//   bench_auditevents DATA_FOLDER EMBRYO_ID PATIENT_IDX TREATMENT_NAME WORK_FOLDER [REQUESTS]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "AuditEvents.h"
#include "Configuration.h"
#include "DataManager.h"
#include "Database.h"
#include "GeneralLog.h"
#include "RequestAudit.h"

using namespace ovix;

namespace {

using TClock = std::chrono::steady_clock;

double MicrosecondsSince(TClock::time_point AStart, int ACount) {
  return std::chrono::duration<double, std::micro>(TClock::now() - AStart).count() / ACount;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s DATA_FOLDER EMBRYO_ID PATIENT_IDX TREATMENT_NAME WORK_FOLDER "
                 "[REQUESTS]\n",
                 argv[0]);
    return 2;
  }
  const std::string data = argv[1], embryo = argv[2], patient = argv[3], treatment = argv[4],
                    work = argv[5];
  const int requests = argc == 7 ? std::stoi(argv[6]) : 3000;
  std::filesystem::create_directories(work);
  {
    std::ofstream ini(work + "/bench.ini");
    ini << "[Log]\nLogFile=" << work << "/general.log\nLogLevel=0\n";
  }
  TConfiguration::SetIniFileName(work + "/bench.ini");
  TGeneralLog::Instance();
  if (TOvixDatabase::Instance()->Initialize(data, {}, 10000) != dbOK) {
    std::fprintf(stderr, "cannot open the installation in %s\n", data.c_str());
    return 1;
  }
  TDataManager manager(work + "/audit", 3);
  TAuditEvents events(work + "/events", 7);

  THTTPRequestInfo image;
  image.Method = "GET";
  image.Document = "/GET/IMAGE";
  image.RemoteIP = "127.0.0.1";
  image.RemotePort = 50000;
  THTTPResponseInfo answer;
  const auto imageRequest = [&](int AIndex) {
    image.Params = {{"embryoID", embryo}, {"imageRun", std::to_string(AIndex % 20 + 1)}};
    answer = THTTPResponseInfo();
    manager.ProcessRequest(image, answer);
  };
  for (int i = 0; i < 200; ++i) imageRequest(i);  // warm: slide file open, pages cached
  if (answer.ResponseNo != 200) {
    std::fprintf(stderr, "/GET/IMAGE answered %d %s\n", answer.ResponseNo,
                 answer.ResponseText.c_str());
    return 1;
  }

  auto start = TClock::now();
  for (int i = 0; i < requests; ++i) imageRequest(i);
  const double imageMicros = MicrosecondsSince(start, requests);
  const std::size_t pictureBytes = answer.ContentBody.size();

  for (int i = 0; i < 200; ++i) events.Write(MakeAuditEvent(image, answer, "webuser", 1.0));
  start = TClock::now();
  for (int i = 0; i < requests; ++i) events.Write(MakeAuditEvent(image, answer, "webuser", 1.0));
  const double imageEventMicros = MicrosecondsSince(start, requests);

  THTTPRequestInfo list;
  list.Method = "GET";
  list.Document = "/GET/EMBRYODATA";
  list.RemoteIP = "127.0.0.1";
  list.RemotePort = 50000;
  list.Params = {{"patientIDx", patient}, {"treatmentName", treatment}};
  THTTPResponseInfo listAnswer;
  manager.ProcessRequest(list, listAnswer);
  if (listAnswer.ResponseNo != 200) {
    std::fprintf(stderr, "/GET/EMBRYODATA answered %d %s\n", listAnswer.ResponseNo,
                 listAnswer.ResponseText.c_str());
    return 1;
  }
  start = TClock::now();
  for (int i = 0; i < requests; ++i) events.Write(MakeAuditEvent(list, listAnswer, "webuser", 1.0));
  const double listEventMicros = MicrosecondsSince(start, requests);

  std::printf("/GET/IMAGE by run, handler in-process: %.1f us per request (picture %zu bytes)\n",
              imageMicros, pictureBytes);
  std::printf("its audit event (build + chain + append): %.1f us per request\n", imageEventMicros);
  std::printf("audit event of /GET/EMBRYODATA (answer of %zu bytes read for records): %.1f us\n",
              listAnswer.ContentBody.size(), listEventMicros);
  std::printf("RATIO audit event / /GET/IMAGE handler: %.2f %%\n",
              100.0 * imageEventMicros / imageMicros);
  return 0;
}
