#include "base/memory/heap_ahead.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kesh {

void FaultInBlock(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  // Populating writes nothing the block holds.
  // In steps: each holds the process's memory map for reading, and a thread
  // that maps memory meanwhile (a new thread's stack, another heap growing)
  // then waits for one step, not for the whole.
  constexpr uintptr_t kStep = uintptr_t{256} << 10;
  for (uintptr_t at = from; at < to; at += kStep) {
    const uintptr_t end = to - at < kStep ? to : at + kStep;
    if (::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE) != 0) break;
  }
}

void FaultInHeapAhead(size_t n) {
  if (n == 0) return;
  void* block = std::malloc(n);
  if (block == nullptr) return;
  FaultInBlock(block, n);
  std::free(block);
}

size_t HeapAheadForFiles(std::initializer_list<std::string> files, size_t times, size_t most) {
  size_t bytes = 0;
  for (const std::string& file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<size_t>(st.st_size);
  }
  return times != 0 && bytes > most / times ? most : bytes * times;
}

}  // namespace kesh
