# Opens a firmware volume with UEFIExtract (Debian's uefitool-cli), an outside reader of UEFI
# images, and fails on any message it prints and on any expected file its report lacks.
#   cmake -DUEFIEXTRACT=<UEFIExtract> -DVOLUME=<volume> -DWORKDIR=<scratch dir>
#         -DEXPECT=<Name=Subtype|...> -P UefiExtractCheck.cmake
# UEFIExtract reads its input as a whole flash image and says so when no volume holds the
# top file with the reset vector; a volume of modules alone has none, so that one line is
# expected. Every other line is a complaint about the volume or its files.
cmake_minimum_required(VERSION 3.25)

if(NOT UEFIEXTRACT)
  message(FATAL_ERROR "UEFIExtract not found: scripts/setup.sh installs uefitool-cli")
endif()
get_filename_component(name ${VOLUME} NAME)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
file(COPY ${VOLUME} DESTINATION ${WORKDIR})
execute_process(COMMAND ${UEFIEXTRACT} ${WORKDIR}/${name} report
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
set(report_file ${WORKDIR}/${name}.report.txt)
if(NOT EXISTS ${report_file})
  message(FATAL_ERROR "UEFIExtract wrote no report (exit ${rc}):\n${output}${errors}")
endif()
file(READ ${report_file} report)
message("${report}")

set(complaints)
string(REPLACE "\n" ";" lines "${output}${errors}")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR
     line STREQUAL "parse: not a single Volume Top File is found, the image may be corrupted")
    continue()
  endif()
  list(APPEND complaints "${line}")
endforeach()
if(complaints)
  string(REPLACE ";" "\n  " text "${complaints}")
  message(FATAL_ERROR "UEFIExtract complains about ${name}:\n  ${text}")
endif()

if(NOT report MATCHES "\n Volume +\\| FFSv2 ")
  message(FATAL_ERROR "${name}: UEFIExtract does not see an FFSv2 volume")
endif()
string(REPLACE "|" ";" EXPECT "${EXPECT}")
foreach(item IN LISTS EXPECT)
  string(REPLACE "=" ";" pair "${item}")
  list(GET pair 0 file)
  list(GET pair 1 subtype)
  if(NOT report MATCHES "\n File +\\| ${subtype} +\\|[^\n]*\\| -- [0-9A-F-]+ \\| ${file}\n")
    message(FATAL_ERROR "${name}: UEFIExtract lists no ${subtype} file named ${file}")
  endif()
endforeach()
