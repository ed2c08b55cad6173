#pragma once
// A processor profile of this whole process, in the format pprof reads,
// taken with gperftools' CPU profiler. Defined only where the build carries
// it (KESH_CPU_PROFILER); the kesh executable then hands Collect to the
// daemon's endpoint. The
// profiler's start-up work is deferred to the first profile, so a process
// that never asks for one pays nothing for it.
//
// Thread safety: Collect may be called from any thread; one profile runs at
// a time.

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kesh::cpuprofile {

// Samples every thread of the process for `length`, or until ctx is done
// (the profile then covers what was sampled so far), and gives the profile.
// Fails with kFailedPrecondition while another profile is being taken (and
// only then), kInternal when the profiler would not start, and kIoError
// when the profile could not be written or read back.
[[nodiscard]] Result<std::string> Collect(Duration length, const Context& ctx);

}  // namespace kesh::cpuprofile
