# Copies gperftools' CPU profiler archive with its static constructors set
# aside: each object's .init_array becomes the section kesh_deferred_init,
# which the program runs itself when a profile is first asked for, so that
# no other kesh process (the hook above all) pays the profiler's start-up.
#   cmake -DPROFILER=<libprofiler.a> -DOUT=<archive> -DOBJCOPY=<objcopy> -DAR=<ar>
#         -P defer_constructors.cmake
get_filename_component(out_dir ${OUT} DIRECTORY)
set(work ${out_dir}/deferred_objects)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${AR} x ${PROFILER} WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB objects ${work}/*.o)
foreach(o ${objects})
  execute_process(COMMAND ${OBJCOPY} --rename-section .init_array=kesh_deferred_init ${o}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE ${OUT})
execute_process(COMMAND ${AR} rcs ${OUT} ${objects} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${work})
