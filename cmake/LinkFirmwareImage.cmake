# Links one firmware image; run by the build as
#   cmake -DCXX=<cross g++> -DNM=<cross nm> -DOBJECTS=<a|b|...> -DARCHIVES=<a|b|...>
#         -DFLAGS=<f|g|...> -DENTRY=<entry name> -DOUTPUT=<image> -P LinkFirmwareImage.cmake
#
# The entry point may have C or C++ linkage, so its symbol is looked up first: among the
# external symbols that the module's own objects define, the one named ENTRY (C linkage) or
# demangling to ENTRY(...) (a function in the global namespace). Exactly one must exist.
cmake_minimum_required(VERSION 3.25)

foreach(var CXX NM OBJECTS ENTRY OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "LinkFirmwareImage: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
string(REPLACE "|" ";" FLAGS "${FLAGS}")

# Splits nm output into lines; brackets (in demangled array types) would stop CMake's list
# splitting, so they are replaced first.
function(nm_lines out text)
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(found)
foreach(obj IN LISTS OBJECTS)
  # -p keeps the symbol-table order, so line i of both listings is the same symbol.
  execute_process(COMMAND ${NM} -p --defined-only --extern-only ${obj}
                  OUTPUT_VARIABLE raw RESULT_VARIABLE rc_raw)
  execute_process(COMMAND ${NM} -p --defined-only --extern-only -C ${obj}
                  OUTPUT_VARIABLE demangled RESULT_VARIABLE rc_demangled)
  if(NOT rc_raw EQUAL 0 OR NOT rc_demangled EQUAL 0)
    message(FATAL_ERROR "LinkFirmwareImage: ${NM} failed on ${obj}")
  endif()
  nm_lines(raw_lines "${raw}")
  nm_lines(demangled_lines "${demangled}")
  list(LENGTH raw_lines count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET demangled_lines ${i} line)
    if(NOT line MATCHES "^[0-9a-fA-F]+ T (.*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name STREQUAL ENTRY OR name MATCHES "^${ENTRY}\\(")
      list(GET raw_lines ${i} raw_line)
      string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" symbol "${raw_line}")
      list(APPEND found "${symbol}")
    endif()
  endforeach()
endforeach()

list(LENGTH found matches)
if(matches EQUAL 0)
  message(FATAL_ERROR "${OUTPUT}: no object of the module defines the entry point ${ENTRY}")
elseif(matches GREATER 1)
  message(FATAL_ERROR "${OUTPUT}: the entry point ${ENTRY} is ambiguous: ${found}")
endif()

file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${CXX} ${OBJECTS} -Wl,--start-group ${ARCHIVES} -Wl,--end-group ${FLAGS}
          -Wl,--entry,${found} -o ${OUTPUT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${OUTPUT}: link failed")
endif()
