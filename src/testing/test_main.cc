// The main of every test binary: GoogleTest's own, with SIGPIPE ignored, so
// a write to a peer that already hung up fails that one call instead of
// ending the binary and every test in it. Children started through the
// spawn helpers get the default action back.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
