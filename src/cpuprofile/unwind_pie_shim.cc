// Stand-ins for the four libunwind calls the CPU profiler's archive names,
// for the position-independent static executable: Debian's libunwind
// archive is not position-independent and cannot be linked into it. Each
// call fails, so the profiler's libunwind method finds no frames; the
// executable asks the profiler for the compiler's unwinder instead
// (kesh_profile_stack_method, which cpu_profile.cpp looks for). Built as
// its own archive, linked into that executable alone.

extern "C" {

int _Ux86_64_getcontext(void*) { return -1; }
int _ULx86_64_init_local(void*, void*) { return -1; }
int _ULx86_64_step(void*) { return -1; }
int _ULx86_64_get_reg(void*, int, void*) { return -1; }

const char* kesh_profile_stack_method() { return "libgcc"; }

}  // extern "C"
