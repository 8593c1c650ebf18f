# Runs the image check on an image that must fail it:
#   cmake -DCHECK=<imagecheck> -DIMAGE=<image> -DEXPECT=<regex> -P ExpectRejected.cmake
# Passes only when the check exits non-zero and its report matches EXPECT.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CHECK} check --kind pei ${IMAGE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check accepted ${IMAGE}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "the check's report does not say '${EXPECT}'")
endif()
