# boardsim check with PchEarlyInit replaced by its wrong-calling-convention copy (the build's
# firmware/images/test/wrong-abi): the check must fail, name the first diverging board access in
# PchEarlyInit, and say which service call the image got wrong.
execute_process(COMMAND ${BOARDSIM} check --firmware ${FIRMWARE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 1)
  message(FATAL_ERROR "boardsim check exited with ${status}, expected 1 (the roads differ)")
endif()
foreach(expected "the roads differ"
                 "  board access in PchEarlyInit, access [0-9]+:\n    host build: +[0-9]+ +[0-9]+ [a-z-]+ "
                 "processor fault in PchEarlyInit:\n.*Variable.GetVariable: ")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the report lacks: ${expected}")
  endif()
endforeach()
