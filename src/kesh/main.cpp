#include <cstring>

#include "base/tsan_defaults.h"
#include "kesh/dispatch.h"
#include "kesh/early_answer.h"
#if KESH_CPU_PROFILE
#include "cpuprofile/cpu_profile.h"
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return KESH_TSAN_DEFAULT_OPTIONS; }
#endif

// The usage report's caller has its answer before the report's stores are
// closed and its copies written (tens of milliseconds on a first run). The
// split comes first of all, before the program's own static set-up and any
// thread, so the process doing the work inherits no written page to copy.
__attribute__((constructor(101))) static void SplitTheUsageReport(int argc, char** argv, char**) {
  if (argc > 1 && std::strcmp(argv[1], "usage") == 0) kesh::cli::SplitAtTheAnswer();
}

#if KESH_CPU_PROFILE
// Only the executable links the profiler: this reference brings it in, and
// the daemon's endpoint reaches it by name (daemon/pprof.cpp). Nothing runs
// for it at start-up.
[[gnu::used]] static const auto kCpuProfiler = &kesh::cpuprofile::Collect;
#endif

int main(int argc, char** argv) { return kesh::cli::Main(argc, argv); }
