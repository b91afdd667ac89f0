# Shared build settings: warnings, sanitizers and the test helper.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers)
# g++ 12 warns about overlapping memcpy inside libstdc++ when a string is concatenated with a
# one-character literal at -O2 and above (GCC bug 105329, fixed in 12.3); nothing of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12.3)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# clang checks the lock annotations of platform/base/mutex.hpp; a breach fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>)
endif()

if(MIRABELT_SANITIZE)
  string(REPLACE ";" "," _sanitizers "${MIRABELT_SANITIZE}")
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_sanitizers})
  if("thread" IN_LIST MIRABELT_SANITIZE)
    # Make librdkafka's C11 threads and locks visible to TSan (see the file's header).
    add_library(mirabelt_tsan_c11_threads OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan/c11_threads.c)
    link_libraries(mirabelt_tsan_c11_threads)
  endif()
endif()

# -DMIRABELT_SIMD=OFF builds the scalar twins of the vector code paths, on x86 as well: the code
# a target without SSE2 (arm64) builds, so that it is built and tested here.
option(MIRABELT_SIMD "Use the vector code paths where the target has them" ON)
if(NOT MIRABELT_SIMD)
  add_compile_definitions(MIRABELT_SCALAR)
endif()

# Frame pointers and line tables everywhere: the fault reports print stack traces.
add_compile_options(-g1 -fno-omit-frame-pointer)

# mirabelt_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest executable and registers its cases with ctest.
function(mirabelt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MIRABELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MIRABELT_BINARY_DIR="${PROJECT_BINARY_DIR}"
    MIRABELT_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# mirabelt_layer(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One library target per layer folder, built from every .cpp in the folder (tests excluded).
function(mirabelt_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  if(_srcs)
    add_library(mirabelt_${name} STATIC ${_srcs})
    target_include_directories(mirabelt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mirabelt_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(mirabelt_${name} INTERFACE)
    target_include_directories(mirabelt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mirabelt_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

if(FUZZ)
  # Coverage instrumentation for every library, so the fuzzers see into the code they drive.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
