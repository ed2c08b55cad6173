#include "cpuprofile/cpu_profile.h"

#ifndef KESH_CPU_PROFILER
#define KESH_CPU_PROFILER 0
#endif

// Without the profiler nothing is defined here: nothing refers to Collect.
#if KESH_CPU_PROFILER
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/files.h"

// The profiler archive's static constructors, set aside at build time
// (defer_constructors.cmake); the linker names the section's bounds.
extern "C" void (*__start_kesh_deferred_init[])();
extern "C" void (*__stop_kesh_deferred_init[])();

namespace kesh::cpuprofile {

namespace {

// A profile of a whole process is a few megabytes at most; more is refused.
constexpr size_t kMaxProfileBytes = 256u << 20;

void RunDeferredConstructors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto* f = __start_kesh_deferred_init; f != __stop_kesh_deferred_init; ++f) (*f)();
  });
}

// A folder of our own for the profiler's file, which it opens by name.
Result<std::string> PrivateFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/kesh-cpuprofile-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(Code::kIoError, fmt::format("cpu profile: mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return tmpl;
}

}  // namespace

Result<std::string> Collect(Duration length, const Context& ctx) {
  static std::mutex busy;
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock())
    return Fail(Code::kFailedPrecondition, "a processor profile is already being taken");
  RunDeferredConstructors();
  KESH_ASSIGN_OR_RETURN(std::string dir, PrivateFolder());
  const std::string file = dir + "/profile";
  ProfilerOptions options{};
  if (ProfilerStartWithOptions(file.c_str(), &options) == 0) {
    ::rmdir(dir.c_str());
    return Fail(Code::kInternal,
                "the processor profiler would not start (is CPUPROFILE set for this process?)");
  }
  (void)ctx.Done().WaitFor(length);
  ProfilerStop();
  Result<std::string> got = ReadFileBounded(file, kMaxProfileBytes);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  if (!got) return Fail(Wrap(std::move(got).error(), "cpu profile: reading it back"));
  return got;
}

}  // namespace kesh::cpuprofile
#endif
