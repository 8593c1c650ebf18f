# How the 32-bit (pei) world runs on this host: natively where the kernel executes i386
# programs, otherwise through qemu-i386 (Debian's qemu-user). Decided once, at configure time:
#   PEI_ROAD      native | emulated
#   PEI_EMULATOR  the emulator that runs pei programs on the emulated road ("" natively)
#   QEMU_I386     the emulator, wherever found (the forced-emulator tests need it on both roads)
#
# -DPEI_EMULATED=ON forces the emulated road on any host.

option(PEI_EMULATED "Run the 32-bit world through qemu-i386 even where i386 programs run natively" OFF)

try_run(PEI_PROBE_RUN PEI_PROBE_COMPILED
        ${CMAKE_BINARY_DIR}/pei-probe ${CMAKE_CURRENT_LIST_DIR}/probe/I386Probe.c
        COMPILE_DEFINITIONS -m32
        LINK_OPTIONS -m32
        COMPILE_OUTPUT_VARIABLE PEI_PROBE_COMPILE_OUTPUT)
if(NOT PEI_PROBE_COMPILED)
  message(FATAL_ERROR "cannot build an i386 program (-m32); install g++-multilib "
                      "(scripts/setup.sh does):\n${PEI_PROBE_COMPILE_OUTPUT}")
endif()

find_program(QEMU_I386 qemu-i386 DOC "qemu-user's i386 emulator")

if(PEI_PROBE_RUN STREQUAL "0" AND NOT PEI_EMULATED)
  set(PEI_ROAD native)
  set(PEI_EMULATOR "")
else()
  set(PEI_ROAD emulated)
  if(NOT QEMU_I386)
    if(PEI_PROBE_RUN STREQUAL "0")
      set(why "PEI_EMULATED is on")
    else()
      set(why "this host does not execute i386 programs")
    endif()
    message(FATAL_ERROR "${why}, so the 32-bit world runs through qemu-i386, which is not "
                        "installed: install Debian's qemu-user (scripts/setup.sh does)")
  endif()
  set(PEI_EMULATOR ${QEMU_I386})
endif()
message(STATUS "32-bit world: ${PEI_ROAD} ${PEI_EMULATOR}")

# Sanitizer options of a pei program under the emulator: LeakSanitizer cannot stop the
# emulated threads at exit (it spins in sched_yield), so leak detection is off there; native
# runs keep it. AddressSanitizer's quarantine is kept small so that freed memory returns to
# the 32-bit address space, which the emulator's own mappings share.
set(PEI_EMULATED_ASAN_OPTIONS "detect_leaks=0:quarantine_size_mb=16")

# pei_command(<var> <program...>): the command line that runs a pei program on this host's road.
function(pei_command var)
  if(PEI_ROAD STREQUAL "emulated")
    set(${var} ${PEI_EMULATOR} ${ARGN} PARENT_SCOPE)
  else()
    set(${var} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()
