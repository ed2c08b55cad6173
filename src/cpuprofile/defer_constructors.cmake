# Copies gperftools' CPU profiler archive with its static constructors set
# aside: each object's .init_array becomes the section kesh_deferred_init,
# which the program runs itself when a profile is first asked for, so that
# no other kesh process (the hook above all) pays the profiler's start-up.
# Also copies libunwind's archive without its _Unwind_* compatibility
# objects, so that C++ exceptions keep the compiler's own unwinder.
#   cmake -DPROFILER=<libprofiler.a> -DUNWIND=<libunwind.a> -DOUT_PROFILER=<a> -DOUT_UNWIND=<a>
#         -DOBJCOPY=<objcopy> -DAR=<ar> -P defer_constructors.cmake
get_filename_component(out_dir ${OUT_PROFILER} DIRECTORY)
set(work ${out_dir}/deferred_objects)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${AR} x ${PROFILER} WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB objects ${work}/*.o)
foreach(o ${objects})
  execute_process(COMMAND ${OBJCOPY} --rename-section .init_array=kesh_deferred_init ${o}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE ${OUT_PROFILER})
execute_process(COMMAND ${AR} rcs ${OUT_PROFILER} ${objects} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${work})

file(REMOVE ${OUT_UNWIND})
file(COPY_FILE ${UNWIND} ${OUT_UNWIND})
execute_process(COMMAND ${AR} d ${OUT_UNWIND}
                Backtrace.o DeleteException.o FindEnclosingFunction.o ForcedUnwind.o GetBSP.o
                GetCFA.o GetDataRelBase.o GetGR.o GetIP.o GetIPInfo.o GetLanguageSpecificData.o
                GetRegionStart.o GetTextRelBase.o RaiseException.o Resume.o Resume_or_Rethrow.o
                SetGR.o SetIP.o COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${AR} s ${OUT_UNWIND} COMMAND_ERROR_IS_FATAL ANY)
