#include "platform/arch.h"

namespace kesh::platform {

namespace {

#if defined(__x86_64__)
#define KESH_BUILD_ARCH "amd64"
#elif defined(__aarch64__)
#define KESH_BUILD_ARCH "arm64"
#elif defined(__i386__)
#define KESH_BUILD_ARCH "386"
#elif defined(__arm__)
#define KESH_BUILD_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define KESH_BUILD_ARCH "riscv64"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESH_BUILD_ARCH "ppc64le"
#elif defined(__s390x__)
#define KESH_BUILD_ARCH "s390x"
#else
#define KESH_BUILD_ARCH "unknown"
#endif

constexpr std::string_view kArch = KESH_BUILD_ARCH;
constexpr std::string_view kPlatform = "linux/" KESH_BUILD_ARCH;

#undef KESH_BUILD_ARCH

}  // namespace

std::string_view BuildArch() { return kArch; }

std::string_view BuildPlatform() { return kPlatform; }

}  // namespace kesh::platform
