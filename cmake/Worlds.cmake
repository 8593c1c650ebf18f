# The host worlds. Every library and test is built for a world:
#   pei  i386 (-m32): pointers are 4 bytes, as in PEI
#   dxe  x86-64
# A library built for several worlds becomes one target per world: <name>_pei, <name>_dxe.

set(WORLDS pei dxe)
include(${CMAKE_CURRENT_LIST_DIR}/PeiRoad.cmake)
set(WORLD_pei_FLAGS -m32)
set(WORLD_dxe_FLAGS -m64)

# Address and undefined-behaviour sanitizers over everything the host worlds build, firmware
# code included: an out-of-bounds record write or a misaligned access fails the test that made it.
option(SANITIZE "Build the host worlds with AddressSanitizer and UBSan" ON)
if(SANITIZE)
  foreach(w IN LISTS WORLDS)
    list(APPEND WORLD_${w}_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
         -fno-omit-frame-pointer)
  endforeach()
endif()

# COVERAGE=ON (`make coverage`, in build-coverage/): gcc's line and branch counting over
# everything the host worlds build, firmware code included; read with gcovr. The 32-bit world's
# programs write their counts under qemu-i386 just as natively.
option(COVERAGE "Build the host worlds with gcc's coverage instrumentation" OFF)
if(COVERAGE)
  foreach(w IN LISTS WORLDS)
    list(APPEND WORLD_${w}_FLAGS --coverage)
  endforeach()
endif()

set(EXCLUDE_IN_FUZZ)
if(FUZZ)
  set(EXCLUDE_IN_FUZZ EXCLUDE_FROM_ALL)
endif()

# The fuzz build: every world's code carries libFuzzer's coverage instrumentation. A fuzzing
# service's build (.clusterfuzzlite/build.sh) names its engine instead (FUZZ_ENGINE, the value
# of $LIB_FUZZING_ENGINE) and brings the instrumentation and sanitizers in $CFLAGS/$CXXFLAGS.
set(FUZZ_ENGINE "" CACHE STRING "link flags of the fuzzing engine (default: -fsanitize=fuzzer)")
if(FUZZ AND NOT FUZZ_ENGINE)
  foreach(w IN LISTS WORLDS)
    list(APPEND WORLD_${w}_FLAGS -fsanitize=fuzzer-no-link)
  endforeach()
endif()

# Flags of firmware code, in host builds as in the images: freestanding, no exceptions,
# no RTTI, no thread-safe statics, warnings are errors.
set(FIRMWARE_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -Wall -Wextra -Werror)

# Host builds of firmware code also carry unwind tables: a reset or power-off written to the
# virtual board ends the phase by unwinding through the firmware frames back to the harness
# (host::board::UnwindPhase), so that what the host built inside the phase is released.
set(HOST_FIRMWARE_FLAGS ${FIRMWARE_FLAGS} -funwind-tables)
# clang (the fuzz build) knows no per-function optimize attribute; it does not turn byte loops
# into library calls in these builds anyway.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND HOST_FIRMWARE_FLAGS -Wno-unknown-attributes)
endif()

set(HOST_WARNINGS -Wall -Wextra)

# Full debug information (-g2) for the firmware and the host layer in a debug build, whatever
# the build's own flags (the Makefile's line tables, -g1, for the tools and tests around them):
# a debugger shows their locals and records (docs/debugging.md). The fuzz build keeps its own.
set(HOST_DEBUG_INFO)
if(NOT FUZZ)
  set(HOST_DEBUG_INFO $<$<CONFIG:Debug>:-g2>)
endif()

# GoogleTest and GoogleMock from the sources that Debian's googletest package installs,
# built once per world.
set(GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest source tree")
foreach(w IN LISTS WORLDS)
  add_library(gtest_${w} STATIC ${EXCLUDE_IN_FUZZ}
      ${GTEST_SRC}/googletest/src/gtest-all.cc
      ${GTEST_SRC}/googlemock/src/gmock-all.cc)
  target_include_directories(gtest_${w} SYSTEM PUBLIC
      ${GTEST_SRC}/googletest/include ${GTEST_SRC}/googlemock/include)
  target_include_directories(gtest_${w} PRIVATE
      ${GTEST_SRC}/googletest ${GTEST_SRC}/googlemock)
  target_compile_options(gtest_${w} PUBLIC ${WORLD_${w}_FLAGS})
  target_link_options(gtest_${w} PUBLIC ${WORLD_${w}_FLAGS})
  find_package(Threads REQUIRED)
  target_link_libraries(gtest_${w} PUBLIC Threads::Threads)
  add_library(gtest_main_${w} STATIC ${EXCLUDE_IN_FUZZ} ${GTEST_SRC}/googlemock/src/gmock_main.cc)
  target_link_libraries(gtest_main_${w} PUBLIC gtest_${w})
endforeach()

# world_library(<name> [FIRMWARE] [INTERFACE] WORLDS pei dxe SOURCES ... LIBS ... INCLUDES ...)
#   FIRMWARE: compiled with the firmware flags.
#   LIBS: other world libraries, by base name (the world suffix is added).
#   EXTERN: plain targets or link flags, linked as they stand.
#   INCLUDES: public include directories (default: the current source directory).
function(world_library name)
  cmake_parse_arguments(A "FIRMWARE;INTERFACE" "" "WORLDS;SOURCES;LIBS;EXTERN;INCLUDES;DEFINES" ${ARGN})
  if(NOT A_WORLDS)
    set(A_WORLDS ${WORLDS})
  endif()
  if(NOT A_INCLUDES)
    set(A_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(w IN LISTS A_WORLDS)
    set(t ${name}_${w})
    if(A_INTERFACE)
      add_library(${t} INTERFACE)
      target_include_directories(${t} INTERFACE ${A_INCLUDES})
      target_compile_definitions(${t} INTERFACE ${A_DEFINES})
      target_compile_options(${t} INTERFACE ${WORLD_${w}_FLAGS})
      target_link_options(${t} INTERFACE ${WORLD_${w}_FLAGS})
      foreach(l IN LISTS A_LIBS)
        target_link_libraries(${t} INTERFACE ${l}_${w})
      endforeach()
      target_link_libraries(${t} INTERFACE ${A_EXTERN})
      continue()
    endif()
    add_library(${t} STATIC ${A_SOURCES})
    target_include_directories(${t} PUBLIC ${A_INCLUDES})
    target_compile_definitions(${t} PUBLIC ${A_DEFINES})
    target_compile_options(${t} PUBLIC ${WORLD_${w}_FLAGS})
    target_link_options(${t} PUBLIC ${WORLD_${w}_FLAGS})
    if(A_FIRMWARE)
      target_compile_options(${t} PRIVATE ${HOST_FIRMWARE_FLAGS} ${HOST_DEBUG_INFO})
    else()
      target_compile_options(${t} PRIVATE ${HOST_WARNINGS} ${HOST_DEBUG_INFO})
    endif()
    foreach(l IN LISTS A_LIBS)
      target_link_libraries(${t} PUBLIC ${l}_${w})
    endforeach()
    target_link_libraries(${t} PUBLIC ${A_EXTERN})
  endforeach()
endfunction()

# world_test(<name> WORLD pei|dxe LABEL <folder> SOURCES ... LIBS ...)
# One test executable, registered with ctest as <world>.<name>, labelled with its folder.
function(world_test name)
  cmake_parse_arguments(A "" "WORLD;LABEL" "SOURCES;LIBS;EXTERN;DEPENDS" ${ARGN})
  set(w ${A_WORLD})
  set(t ${name}_${w})
  # The fuzz build keeps the targets (folders still set their properties) but neither builds
  # nor runs them.
  if(FUZZ)
    add_executable(${t} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${t} ${A_SOURCES})
  target_compile_options(${t} PRIVATE ${HOST_WARNINGS})
  foreach(l IN LISTS A_LIBS)
    target_link_libraries(${t} PRIVATE ${l}_${w})
  endforeach()
  target_link_libraries(${t} PRIVATE ${A_EXTERN})
  target_link_libraries(${t} PRIVATE gtest_main_${w})
  if(A_DEPENDS)
    add_dependencies(${t} ${A_DEPENDS})
  endif()
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(w STREQUAL "pei")
    pei_command(command $<TARGET_FILE:${t}>)
  else()
    set(command ${t})
  endif()
  add_test(NAME ${w}.${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # A hung test (a polling loop that never ends) fails instead of stalling the run.
  set_tests_properties(${w}.${name} PROPERTIES LABELS "${A_LABEL};${w}" TIMEOUT 300)
  if(w STREQUAL "pei" AND PEI_ROAD STREQUAL "emulated")
    set_tests_properties(${w}.${name} PROPERTIES
        ENVIRONMENT "ASAN_OPTIONS=${PEI_EMULATED_ASAN_OPTIONS}" LABELS "${A_LABEL};${w};emulated")
  endif()
endfunction()

# pei_emulated_test(<name>): on a host that runs the 32-bit world natively, also runs the pei
# test program <name> through qemu-i386 as emulated.<name>, so that the emulated road stays
# tested on every host. (On the emulated road every pei test already runs that way.)
function(pei_emulated_test name)
  if(FUZZ OR NOT PEI_ROAD STREQUAL "native")
    return()
  endif()
  if(QEMU_I386)
    add_test(NAME emulated.${name} COMMAND ${QEMU_I386} $<TARGET_FILE:${name}_pei>
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  else()
    # Not skipped in silence: the test runs and fails with the reason.
    add_test(NAME emulated.${name} COMMAND ${CMAKE_COMMAND} -E echo
             "emulated.${name} not run: qemu-i386 is not installed (Debian package qemu-user; scripts/setup.sh installs it)")
    set_tests_properties(emulated.${name} PROPERTIES WILL_FAIL TRUE)
  endif()
  set_tests_properties(emulated.${name} PROPERTIES
      ENVIRONMENT "ASAN_OPTIONS=${PEI_EMULATED_ASAN_OPTIONS}" LABELS "emulated;pei" TIMEOUT 300)
endfunction()
