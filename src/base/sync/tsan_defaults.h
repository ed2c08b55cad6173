#pragma once
// The ThreadSanitizer options every program of ours starts with in a
// ThreadSanitizer build: each main returns them from the sanitizer's
// __tsan_default_options hook (a test binary that needs more returns these
// first).
//
// atexit_sleep_ms=0: the sanitizer otherwise waits a second at the exit of
// a process that still has a thread (every `kesh` keeps one), and the tests
// start `kesh` thousands of times with an environment of their own, where
// TSAN_OPTIONS does not reach. Everything that ran before the exit is
// checked as before.
#define KESH_TSAN_DEFAULT_OPTIONS "atexit_sleep_ms=0"
