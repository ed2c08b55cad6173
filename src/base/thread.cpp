#include "base/thread.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kesh {
namespace {

struct Seam {
  std::mutex mu;
  ThreadStarter starter;  // guarded by mu; empty: std::thread
};

Seam& TheSeam() {
  static auto* seam = new Seam();  // leaked: threads may start during exit
  return *seam;
}

ThreadStarter Current() {
  Seam& s = TheSeam();
  std::lock_guard lock(s.mu);
  return s.starter;
}

}  // namespace

size_t UsableCores() {
  static const size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
      return std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&set)));
  }();
  return cores;
}

std::thread StartThreadOrThrow(std::function<void()> fn) {
  // Copied out so the starter runs without the seam's lock held.
  if (ThreadStarter starter = Current()) return starter(std::move(fn));
  return std::thread(std::move(fn));
}

Result<std::thread> StartThread(std::string_view what, std::function<void()> fn) {
  try {
    return StartThreadOrThrow(std::move(fn));
  } catch (const std::exception& e) {
    // std::system_error at a thread limit; std::bad_alloc when memory is short.
    return Fail(Code::kUnavailable, "starting a thread for " + std::string(what) + ": " + e.what());
  }
}

Status StartDetached(std::string_view what, std::function<void()> fn) {
  KESH_ASSIGN_OR_RETURN(std::thread t, StartThread(what, std::move(fn)));
  t.detach();
  return Ok();
}

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter) {
  Seam& s = TheSeam();
  std::lock_guard lock(s.mu);
  previous_ = std::exchange(s.starter, std::move(starter));
}

ScopedThreadStarter::~ScopedThreadStarter() {
  Seam& s = TheSeam();
  std::lock_guard lock(s.mu);
  s.starter = std::move(previous_);
}

}  // namespace kesh
