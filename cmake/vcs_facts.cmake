# Records the checkout's revision, commit time and whether it had changes in
# a generated source, for the version verb. Run at every build; the file is
# rewritten only when a fact changed, so a build with nothing to do stays one.
#   cmake -DSRC=<checkout> -DOUT=<file.cpp> -P vcs_facts.cmake
set(rev "")
set(when "")
set(modified "")
find_program(GIT_EXE git)
if(GIT_EXE)
  execute_process(COMMAND ${GIT_EXE} -C ${SRC} rev-parse HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                            ${GIT_EXE} -C ${SRC} log -1 --format=%cd
                            --date=format-local:%Y-%m-%dT%H:%M:%SZ
                    OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXE} -C ${SRC} status --porcelain
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc_status ERROR_QUIET)
    if(rc_status EQUAL 0)
      if(changes STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    endif()
  else()
    set(rev "")
  endif()
endif()
string(REGEX REPLACE "[^0-9a-zA-Z:+.-]" "" rev "${rev}")
string(REGEX REPLACE "[^0-9a-zA-Z:+.-]" "" when "${when}")
set(text "// Made at build time from the checkout's version control; not edited by hand.
namespace kesh::buildinfo::internal {
extern const char kVcsRevision[] = \"${rev}\";
extern const char kVcsTime[] = \"${when}\";
extern const char kVcsModified[] = \"${modified}\";
}  // namespace kesh::buildinfo::internal
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
