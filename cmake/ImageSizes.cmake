# Writes the size report of the module images and prints it; run by the build as
#   cmake -DCHECK=<imagecheck> -DIMAGES=<a|b|...> -DLINKS=<l|m|...> -DREPORT=<out.md>
#         -DDOC=<docs/image-sizes.md> -DTOOLCHAIN=<text> -P ImageSizes.cmake
# LINKS: per image "<Name>.efi@<map>@<entry>@<call-graph folder>,<folder>..." (imagecheck sizes --link).
# When the committed copy differs, says how to bring it up to date.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" IMAGES "${IMAGES}")
string(REPLACE "|" ";" LINKS "${LINKS}")
set(link_args)
foreach(l IN LISTS LINKS)
  list(APPEND link_args --link ${l})
endforeach()
execute_process(COMMAND ${CHECK} sizes --toolchain "${TOOLCHAIN}" --output ${REPORT} ${link_args}
                        ${IMAGES}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "image size report failed")
endif()
file(READ ${REPORT} report)
message("${report}")
if(EXISTS ${DOC})
  file(READ ${DOC} committed)
else()
  set(committed "")
endif()
if(NOT committed STREQUAL report)
  message("note: docs/image-sizes.md differs from these sizes; "
          "`cmake --build <build> --target image_sizes_doc` updates it")
endif()
