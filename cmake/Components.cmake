# One static library per component from src/<name>/*.cpp (tests excluded), and one GoogleTest
# binary per component from src/<name>/*_test.cpp, registered with CTest. Sources are globbed so a
# new file needs no edit here.
#
#   DEPS          what the component's public headers or callers need: passed on to its users
#   PRIVATE_DEPS  what only its own sources (and its own tests) use: never reachable from above,
#                 so a library hidden this way cannot leak into another component's code
#
# Tests in src/<name>/*_concurrency_test.cpp form a second binary, <name>_concurrency_tests,
# labelled "tsan": they run in every build, and a ThreadSanitizer build (VZ_TSAN) builds only
# them (target concurrency_tests) and runs that label.
set(VZ_WARNINGS -Wall -Wextra -Wno-unused-parameter -Werror=switch -Werror=unused-result -Werror=return-type)
set(VZ_SANITIZERS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
if(VZ_FUZZ)
  # libFuzzer builds (clang): coverage feedback in every object. Clang 14 cannot compile
  # coroutines with its function sanitizer ("Cannot represent a difference across sections").
  list(APPEND VZ_SANITIZERS -fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()
if(VZ_TSAN)
  if(VZ_SANITIZE)
    message(FATAL_ERROR "VZ_TSAN and VZ_SANITIZE cannot be combined")
  endif()
  set(VZ_SANITIZERS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
endif()
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

function(vz_apply_flags target)
  target_compile_options(${target} PRIVATE ${VZ_WARNINGS})
  if(VZ_SANITIZE OR VZ_TSAN)
    target_compile_options(${target} PRIVATE ${VZ_SANITIZERS})
    target_link_options(${target} PRIVATE ${VZ_SANITIZERS})
  endif()
endfunction()

# TEST_PROPERTIES: CTest properties for every test of the component (FIXTURES_REQUIRED x).
function(vz_component name)
  cmake_parse_arguments(ARG "" "PROGRAM" "DEPS;PRIVATE_DEPS;TEST_PROPERTIES" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(srcs ${all})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    vz_apply_flags(${name})
    if(VZ_SANITIZE OR VZ_TSAN)
      # Sanitized objects need the runtime in every binary that links them.
      target_link_options(${name} INTERFACE ${VZ_SANITIZERS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(EXISTS ${dir}/main.cpp)
    # The component's program, named by its PROGRAM argument.
    add_executable(${ARG_PROGRAM} ${dir}/main.cpp)
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${name})
    vz_apply_flags(${ARG_PROGRAM})
  endif()
  file(GLOB_RECURSE concurrency CONFIGURE_DEPENDS ${dir}/*_concurrency_test.cpp)
  if(concurrency)
    list(REMOVE_ITEM tests ${concurrency})
    add_executable(${name}_concurrency_tests ${concurrency})
    target_link_libraries(${name}_concurrency_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} GTest::gtest GTest::gmock
                                                            GTest::gtest_main)
    vz_apply_flags(${name}_concurrency_tests)
    add_dependencies(concurrency_tests ${name}_concurrency_tests)
    gtest_discover_tests(${name}_concurrency_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 LABELS tsan ${ARG_TEST_PROPERTIES})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    vz_apply_flags(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
