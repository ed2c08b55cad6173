#include "base/tsan_defaults.h"
#include "kesh/dispatch.h"
#if KESH_CPU_PROFILE
#include "cpuprofile/cpu_profile.h"
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return KESH_TSAN_DEFAULT_OPTIONS; }
#endif

#if KESH_CPU_PROFILE
// Only the executable links the profiler: this reference brings it in, and
// the daemon's endpoint reaches it by name (daemon/pprof.cpp). Nothing runs
// for it at start-up.
[[gnu::used]] static const auto kCpuProfiler = &kesh::cpuprofile::Collect;
#endif

int main(int argc, char** argv) { return kesh::cli::Main(argc, argv); }
