#include "kesh/dispatch.h"

#include <cstdio>

namespace kesh::cli {

namespace {
constexpr const char* kUsage =
    "usage: kesh <command> [arguments]\n";
}  // namespace

int Main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace kesh::cli
