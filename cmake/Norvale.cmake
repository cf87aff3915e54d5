# Project-wide compiler settings and the helpers every module uses.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths are hashed relative to the checkout, so a second clone of the same
  # sources (a CI run beside a developer's tree) reuses the compiled objects.
  # The sloppiness lets it cache the units that use the tests' precompiled
  # header (its name and time stamps would otherwise defeat every lookup).
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=20G CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Sanitizer and fuzz trees compile with line tables only: the findings and their
# stack traces are the same, and the build takes about half the time of -O2 with
# full debug information. The sanitizer trees compile at -O0, which cuts their
# compile time by a tenth (ThreadSanitizer) to a third (AddressSanitizer) and
# leaves the suites' run time about the same (their tests wait on processes,
# sockets and disks far more than they compute). The fuzz tree of `make fuzz`
# keeps -O1, where the fuzzers run several times faster.
if(NORVALE_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
elseif(NORVALE_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

# The plain tree (benchmarks, `make run`) keeps line tables only as well: enough
# for profiles and stack traces, and about a fifth less compile time than full
# debug information.
if(NOT NORVALE_SANITIZE AND NOT NORVALE_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # ccache reads the precompiled header's name from the preprocessed output.
  add_compile_options(-fpch-preprocess)
  # g++ 12 reports uninitialised members inside std::variant and shared_ptr moves
  # at -O2 that are not there (its known false positives); clang checks the same
  # code without them.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-unused-private-field)
endif()

# The fuzzers are built in the fuzz tree, or beside the tests in a clang
# AddressSanitizer tree. There every library carries libFuzzer's coverage
# instrumentation, so one compile of each library serves the tests and the
# fuzzers; the tests' own units go without it.
set(NORVALE_FUZZERS OFF)
if(NORVALE_FUZZ OR (NORVALE_SANITIZE STREQUAL "address,undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
                    AND NOT NORVALE_TSAN_ONLY))
  set(NORVALE_FUZZERS ON)
endif()

if(NORVALE_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  if(NORVALE_FUZZERS)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(NORVALE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Links with lld, about twice as fast as ld.bfd on the sanitizer programs. g++
# finds it as "ld.lld" in a folder of the build tree given to -B, so the
# versioned program that scripts/setup installs is the one used.
find_program(NORVALE_LLD NAMES ld.lld-16 ld.lld)
if(NORVALE_LLD)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(--ld-path=${NORVALE_LLD})
  else()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lld)
    file(CREATE_LINK ${NORVALE_LLD} ${CMAKE_BINARY_DIR}/lld/ld.lld SYMBOLIC)
    add_link_options(-fuse-ld=lld -B${CMAKE_BINARY_DIR}/lld/)
  endif()
endif()

# Unity builds compile the sources of a target in batches of eight, one unit per
# batch: the heavy shared headers (the standard library, GoogleTest, the JSON
# library) are parsed and their templates instantiated and emitted once per
# batch instead of once per file, which cuts the compile time of a multi-source
# target by about two fifths. Names private to one file must then be unique
# within its target. NORVALE_UNITY=OFF compiles every file on its own.
option(NORVALE_UNITY "compile the sources of each target in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${NORVALE_UNITY})

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
include(GoogleTest)

# One precompiled header for the test programs of the sanitizer trees:
# GoogleTest, GoogleMock, the JSON library and the standard headers nearly all
# of them parse. It is built once, by a program of its own that is compiled like
# a test (same flags, PIE), and reused by each test. The plain -O2 tree goes
# without: g++ loses the system-header mark of precompiled library code, and its
# -O2 flow warnings (array bounds) would then report inside libstdc++.
# NORVALE_PCH=OFF compiles every unit from its headers.
option(NORVALE_PCH "share one precompiled header among the test programs" ON)
if(NORVALE_PCH AND NORVALE_SANITIZE AND NOT NORVALE_FUZZ)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/norvale_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(norvale_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/norvale_test_pch.cpp)
  target_link_libraries(norvale_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
                        Threads::Threads)
  if(NORVALE_FUZZERS)
    target_compile_options(norvale_test_pch PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_precompile_headers(norvale_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <sstream> <string> <string_view> <thread> <utility> <variant> <vector>)
endif()

# norvale_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS tsan ...] [WRAP cmd ...])
# One executable per group of related cases; registered once with CTest.
# LABELS tsan also builds it in the ThreadSanitizer tree; WRAP runs it under a
# launcher (for example "unshare -n" for tests that need their own network).
function(norvale_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAP" ${ARGN})
  if(NORVALE_FUZZ)
    return()
  endif()
  if(NORVALE_TSAN_ONLY AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NORVALE_FUZZERS)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(TARGET norvale_test_pch)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM norvale_test_pch)
  endif()
  if(NORVALE_TSAN_ONLY)
    add_dependencies(tsan_tests ${name})
  endif()
  add_test(NAME ${name} COMMAND ${T_WRAP} $<TARGET_FILE:${name}>)
  # One quoted value: the environment is a list of its own.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "NORVALE_TEST=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp")
  set(props)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  else()
    list(APPEND props TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

# norvale_fuzz(NAME SOURCES a.cpp ... LIBS lib ... CORPUS dir [RUNS n])
# Built only in clang trees with libFuzzer (see NORVALE_FUZZERS); runs a fixed
# number of iterations from the committed seed corpus and fails on any finding.
function(norvale_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVALE_FUZZERS)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env
                   ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${F_CORPUS}
                   -DWORK=${work} -DRUNS=${F_RUNS}
                   -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# Fuzz builds compile libraries with the fuzzer's coverage instrumentation.
if(NORVALE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every folder of the build below `dir`, `dir` first, into `out`.
function(norvale_folders out dir)
  set(all)
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs next)
    list(APPEND all ${next})
    get_property(subdirs DIRECTORY ${next} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Every target defined in or below `dir`, into `out`.
function(norvale_targets out dir)
  norvale_folders(folders ${dir})
  set(all)
  foreach(folder IN LISTS folders)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Benchmarks are built in plain trees only: numbers taken under a sanitizer mean
# nothing, and building them there costs the test run time. Every target whose
# name ends in "_bench" is left out of the default build of a sanitizer tree.
function(norvale_exclude_benchmarks dir)
  norvale_targets(targets ${dir})
  foreach(target IN LISTS targets)
    if(target MATCHES "_bench$")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
endfunction()

# Keeps one source file out of the unity batches of every target that lists it,
# in whichever folder that target is defined.
function(norvale_compile_alone file)
  norvale_folders(folders ${CMAKE_SOURCE_DIR})
  foreach(folder IN LISTS folders)
    set_source_files_properties(${file} DIRECTORY ${folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# A target with a single source gains nothing from a unity batch, and its file
# would stop being the unit's main file (g++ then reports file-local types in
# its classes' members); such targets compile their file directly.
function(norvale_unity_only_batches dir)
  norvale_targets(targets ${dir})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp|cxx)$")
    list(LENGTH sources count)
    if(count LESS 2)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
