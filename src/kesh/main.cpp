#include "base/tsan_defaults.h"
#include "kesh/dispatch.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return KESH_TSAN_DEFAULT_OPTIONS; }
#endif

int main(int argc, char** argv) { return kesh::cli::Main(argc, argv); }
