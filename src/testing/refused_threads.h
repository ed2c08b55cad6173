#pragma once
// A thread starter that refuses every start, as a process at its thread
// limit is refused, for the tests of what runs when no thread starts.

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace kesh::testing {

inline ThreadStarter RefusingStarter() {
  return [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
  };
}

}  // namespace kesh::testing
