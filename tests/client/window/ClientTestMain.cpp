// main of the window tests: one application object for all tests, on the offscreen platform
// unless the caller chose another.

#include <QApplication>

#include <gtest/gtest.h>

namespace ovix {}  // namespace ovix

using namespace ovix;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
