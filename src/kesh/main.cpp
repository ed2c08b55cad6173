#include "base/sync/tsan_defaults.h"
#include "kesh/dispatch.h"
#if KESH_CPU_PROFILER
#include "cpuprofile/cpu_profile.h"
#include "daemon/pprof.h"
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return KESH_TSAN_DEFAULT_OPTIONS; }
#endif

int main(int argc, char** argv) {
#if KESH_CPU_PROFILER
  // Only the executable links the profiler; handing it over is one store,
  // and nothing of the profiler runs until a profile is asked for.
  kesh::daemon::SetCpuProfiler(&kesh::cpuprofile::Collect);
#endif
  return kesh::cli::Main(argc, argv);
}
