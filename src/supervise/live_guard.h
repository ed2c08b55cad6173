#pragma once
// The guard that keeps test programs from reaching the live claude, codex
// and gh: a runner that would start a real one asks LiveCallAllowed first
// and refuses, in its own words, when it says no.
//
// A process is a test program when its executable's name ends in "_test"
// (every test binary of this build), when it was started with a "--gtest_"
// argument, or when KESH_TEST_PROGRAM is set to anything but "" or "0" (test
// harnesses set it for the kesh binaries they start, and children inherit
// it). Safe for concurrent use.

#include <string_view>

#include "platform/env.h"

namespace kesh::supervise {

inline constexpr std::string_view kLiveRuntimesEnv = "KESH_LIVE_RUNTIMES";
inline constexpr std::string_view kLiveGhEnv = "KESH_LIVE_GH";
inline constexpr std::string_view kTestProgramEnv = "KESH_TEST_PROGRAM";

// Whether this process is a test program (decided once from the executable
// and its arguments; the environment marker is read at each call).
bool IsTestProgram(const platform::EnvLookup& env = platform::ProcessEnv());

// True outside test programs; inside one only when the variable (one of the
// two above) is exactly "1".
bool LiveCallAllowed(std::string_view allow_var,
                     const platform::EnvLookup& env = platform::ProcessEnv());

}  // namespace kesh::supervise
