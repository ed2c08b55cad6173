// The four calls of libunwind's local-unwinding interface that gperftools'
// stack walker makes, answered by the compiler's own unwinder (libgcc's
// _Unwind_Backtrace), so that the profiler links without libunwind, whose
// Debian archive is not position-independent and cannot go into the static
// PIE. The cursor, which the caller allocates as libunwind's 127-word
// unw_cursor_t, holds the frames walked: [0] their count, [1] the frame the
// cursor is at, [2...] their addresses.
#include <unwind.h>

#include <cstdint>

#ifndef KESH_CPU_PROFILER
#define KESH_CPU_PROFILER 0
#endif

#if KESH_CPU_PROFILER
namespace {

constexpr int kCursorWords = 127;
// libunwind's number for the instruction pointer on x86-64.
constexpr int kRegIP = 16;
// libunwind's "bad register number" error.
constexpr int kBadRegister = -3;

struct Walk {
  uintptr_t* ips;
  int max;
  int n;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* ctx, void* arg) {
  Walk* w = static_cast<Walk*>(arg);
  if (w->n >= w->max) return _URC_END_OF_STACK;
  const uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  w->ips[w->n++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

extern "C" {

int _Ux86_64_getcontext(void*) { return 0; }

int _ULx86_64_init_local(void* cursor, void*) {
  auto* c = static_cast<uintptr_t*>(cursor);
  Walk w{c + 2, kCursorWords - 2, 0};
  _Unwind_Backtrace(CollectFrame, &w);
  c[0] = static_cast<uintptr_t>(w.n);
  // The first frame walked is this function's own: the cursor starts at
  // its caller, as libunwind's does.
  c[1] = w.n > 0 ? 1 : 0;
  return w.n > 1 ? 0 : -1;
}

int _ULx86_64_get_reg(void* cursor, int reg, uintptr_t* val) {
  auto* c = static_cast<uintptr_t*>(cursor);
  if (reg != kRegIP || c[1] >= c[0]) return kBadRegister;
  *val = c[2 + c[1]];
  return 0;
}

int _ULx86_64_step(void* cursor) {
  auto* c = static_cast<uintptr_t*>(cursor);
  if (c[1] + 1 >= c[0]) return 0;
  ++c[1];
  return 1;
}

}  // extern "C"
#endif
