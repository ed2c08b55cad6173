// The main of every test binary: GoogleTest's own (run in a private home,
// testing/private_env_start.cc), with SIGPIPE ignored, so a write to a peer that
// already hung up fails that one call instead of ending the binary and every
// test in it. Children started through the spawn helpers get the default
// action back.
#include <gtest/gtest.h>

#include <csignal>

#include "base/sync/tsan_defaults.h"

#if defined(__SANITIZE_THREAD__)
// Weak: a test binary that needs more options defines its own.
extern "C" __attribute__((weak)) const char* __tsan_default_options() {
  return KESH_TSAN_DEFAULT_OPTIONS;
}
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
