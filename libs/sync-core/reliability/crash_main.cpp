// The crash suite's program: the test cases, or with --crash-child the daemon child they run.
#include <cstring>

#include <gtest/gtest.h>

#include "crash_child.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], darsk::sync::crash::kChildFlag) == 0) {
    return darsk::sync::crash::run_child(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
