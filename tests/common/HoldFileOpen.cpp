// A program of another process for the platform tests: opens the file named on its command line
// for reading (sharing it, as most programs do), writes "ready" and then sits idle with it open
// until it is ended or a minute has passed.

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: HoldFileOpen FILE\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
