#include "base/os/deferred_relocs.h"
#include "base/sync/tsan_defaults.h"
#include "kesh/dispatch.h"
#if KESH_CPU_PROFILER
#include "cpuprofile/cpu_profile.h"
#include "daemon/pprof.h"
#endif

#include <string_view>

#if KESH_OPENSSL_DEFERRED_CPUID
// OpenSSL's processor probe, which this build's copy of the archive no longer
// runs before main (the top CMakeLists); it runs once, however often called.
extern "C" void OPENSSL_cpuid_setup(void);
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return KESH_TSAN_DEFAULT_OPTIONS; }
#endif

int main(int argc, char** argv) {
  const bool hook = argc >= 2 && std::string_view(argv[1]) == "hook";
  // The hook never reads the tables of OpenSSL, SQLite, libpq and the image
  // and compression libraries; every other verb has them relocated first.
  if (!hook) kesh::ApplyDeferredRelocations();
#if KESH_OPENSSL_DEFERRED_CPUID
  // The hook never uses OpenSSL; every other verb gets its processor
  // features as before.
  if (!hook) OPENSSL_cpuid_setup();
#endif
#if KESH_CPU_PROFILER
  // Only the executable links the profiler; handing it over is one store,
  // and nothing of the profiler runs until a profile is asked for.
  kesh::daemon::SetCpuProfiler(&kesh::cpuprofile::Collect);
#endif
  return kesh::cli::Main(argc, argv);
}
