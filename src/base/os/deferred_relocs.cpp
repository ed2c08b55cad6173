#include "base/os/deferred_relocs.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
// Filled in after the link by scripts/defer-relocs: a marker, the number of
// words of the left-out list, then the list. Zero words: the start applied
// everything. Room for some 150,000 relocations in dense runs; the script
// leaves the binary as linked where its list would not fit.
extern const uint64_t kesh_deferred_room[4096];
__attribute__((used)) const uint64_t kesh_deferred_room[4096] = {0x6B65736844524C52ull};
// The image's first byte, where the linker placed the ELF header.
extern const ElfW(Ehdr) __ehdr_start;
}

namespace kesh {

namespace {

void Apply() {
  // Read through a pointer the compiler cannot see through: the room's
  // bytes change after it has compiled them.
  const uint64_t* room = kesh_deferred_room;
  asm("" : "+r"(room));
  const uint64_t words = room[1];
  if (words == 0) return;
  const uintptr_t base = reinterpret_cast<uintptr_t>(&__ehdr_start);
  // The start made the relocated tables read-only (PT_GNU_RELRO, its whole
  // pages); they are writable again while the list is applied.
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + __ehdr_start.e_phoff);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t ro = 0, ro_end = 0;
  for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (ph[i].p_type != PT_GNU_RELRO) continue;
    ro = (base + ph[i].p_vaddr) & ~(page - 1);
    ro_end = (base + ph[i].p_vaddr + ph[i].p_memsz) & ~(page - 1);
  }
  auto protect = [&](int prot) {
    if (ro_end > ro && ::mprotect(reinterpret_cast<void*>(ro), ro_end - ro, prot) != 0) {
      // Unrelocated tables would be read as wild pointers: stop here.
      std::fputs("kesh: cannot make the program's tables writable to relocate them\n", stderr);
      std::abort();
    }
  };
  protect(PROT_READ | PROT_WRITE);
  // Packed relative relocations: an even word is an address, an odd one a
  // bitmap of the 63 words after the last place.
  const uint64_t* w = room + 2;
  uintptr_t where = 0;
  for (uint64_t i = 0; i < words; ++i) {
    const uint64_t e = w[i];
    if ((e & 1) == 0) {
      *reinterpret_cast<uintptr_t*>(base + e) += base;
      where = e + 8;
      continue;
    }
    uint64_t bits = e >> 1;
    for (uintptr_t p = where; bits != 0; bits >>= 1, p += 8) {
      if (bits & 1) *reinterpret_cast<uintptr_t*>(base + p) += base;
    }
    where += 63 * 8;
  }
  protect(PROT_READ);
}

}  // namespace

void ApplyDeferredRelocations() {
  static std::once_flag once;
  std::call_once(once, Apply);
}

}  // namespace kesh
