# mirabelt_build_revision(<source_dir> <out_var>): `git describe --always --dirty` of the source
# tree at configure time, or "unknown" when git is missing or <source_dir> is not the top of a git
# work tree (a release tarball, also one unpacked inside some other repository).
#
# As a script it prints the revision: cmake -DSOURCE_DIR=<dir> -P build_revision.cmake
function(mirabelt_build_revision source_dir out_var)
  set(revision unknown)
  find_package(Git QUIET)
  if(GIT_FOUND AND IS_DIRECTORY "${source_dir}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                    WORKING_DIRECTORY "${source_dir}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE top
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT top STREQUAL "")
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" source)
      if(top STREQUAL source)
        execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
                        WORKING_DIRECTORY "${source_dir}"
                        RESULT_VARIABLE rc OUTPUT_VARIABLE described
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND NOT described STREQUAL "")
          set(revision "${described}")
        endif()
      endif()
    endif()
  endif()
  set(${out_var} "${revision}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  mirabelt_build_revision("${SOURCE_DIR}" revision)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${revision}")
endif()
