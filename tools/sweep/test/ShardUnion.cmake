# The cold scenario's sweep in three shards: each runs its own share, their merge is the report
# of the unsharded run (WHOLE) byte for byte, point for point, and a merge that lacks a shard is
# refused instead of passing for the whole.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{BOARDSIM_SHARD} "")

function(run expected)
  execute_process(COMMAND ${BOARDSIM} sweep ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "boardsim sweep ${ARGN}: exit status ${status}, expected ${expected}\n"
                        "${out}${err}")
  endif()
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(i 1 2 3)
  run(0 --scenario cold --shard ${i}/3 --report ${WORK}/shard-${i}.json)
  if(NOT out MATCHES "PEI scenario cold: [^\n]*shard ${i}/3: [0-9]+ points tried, 0 broken rules")
    message(FATAL_ERROR "shard ${i}/3 does not say it is a shard:\n${out}")
  endif()
endforeach()

run(0 --merge ${WORK}/shard-1.json ${WORK}/shard-2.json ${WORK}/shard-3.json
    --report ${WORK}/merged.json --junit ${WORK}/merged.xml)
message("${out}")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/merged.json ${WHOLE}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the merged shards differ from the unsharded sweep: "
                      "diff ${WORK}/merged.json ${WHOLE}")
endif()
file(READ ${WORK}/merged.xml junit)
if(NOT junit MATCHES "<testsuite name=\"sweep.scenario cold.PEI\" tests=\"[1-9][0-9]*\" failures=\"0\"")
  message(FATAL_ERROR "the merged JUnit XML lacks the PEI suite:\n${junit}")
endif()

run(2 --merge ${WORK}/shard-1.json ${WORK}/shard-3.json)
if(NOT out MATCHES "point 1 is in no report \\(a shard is missing\\)")
  message(FATAL_ERROR "a merge without shard 2 was not refused for it:\n${out}")
endif()
run(2 --merge ${WORK}/shard-1.json ${WORK}/shard-1.json ${WORK}/shard-2.json ${WORK}/shard-3.json)
if(NOT out MATCHES "point 0 in two reports")
  message(FATAL_ERROR "a merge with shard 1 twice was not refused for it:\n${out}")
endif()
