// "/GET/ALLIMAGES" inside the process, without the network: the handler's time and the memory it
// adds to the process at its peak, for a data folder made by ovix-make-installation. Separates
// what building the archive costs from what sending it costs.
//
//   bench_allimages DATA_FOLDER EMBRYO_ID WORK_FOLDER

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Configuration.h"
#include "DataManager.h"
#include "Database.h"
#include "GeneralLog.h"

using namespace ovix;

namespace {

long StatusKB(const char* AKey) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(AKey, 0) == 0) return std::stol(line.substr(std::string(AKey).size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER EMBRYO_ID WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string data = argv[1], embryo = argv[2], work = argv[3];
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

  const long before = StatusKB("VmRSS:");
  THTTPRequestInfo request;
  request.Document = "/GET/ALLIMAGES";
  request.Params = {{"embryoID", embryo}};
  THTTPResponseInfo response;
  const auto start = std::chrono::steady_clock::now();
  manager.ProcessRequest(request, response);
  // The archive is made while it is sent: every piece is made and dropped, as a client that
  // takes it as fast as it comes would have it.
  std::uint64_t archiveBytes = response.ContentBody.size();
  for (TBodyStep step = TBodyStep::More; response.BodyProducer && step == TBodyStep::More;) {
    THTTPResponseInfo failure;
    std::string piece;
    step = response.BodyProducer(piece, failure);
    archiveBytes += piece.size();
    if (step == TBodyStep::Failed) response = failure;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (response.ResponseNo != 200) {
    std::fprintf(stderr, "answer %d %s\n", response.ResponseNo, response.ResponseText.c_str());
    return 1;
  }
  const long peak = StatusKB("VmHWM:");
  std::printf("handler: %.3f s, archive %llu bytes, peak %ld kB above the %ld kB before\n", seconds,
              static_cast<unsigned long long>(archiveBytes), peak - before, before);
  std::printf("%.3f %ld\n", seconds, peak - before);
  return 0;
}
