# DXE driver images for the x86-64 host world. A DXE driver is an image of its own: the DXE
# core (host/dxe) maps a private copy of the file for every load, so each load has its own
# globals, as in firmware.
#
#   dxe_driver_image(<Module> ENTRY <function> SOURCES ... [LIBS <dxe world libraries>])
#       ${CMAKE_BINARY_DIR}/images/<Module>.so: the sources with the firmware flags, linked with
#       dxe_support and no runtime. <function> is the driver's entry point (image handle,
#       system table; EFIAPI), in the global namespace, with C or C++ linkage; the file header
#       names it as the image's entry point. The image exports nothing: its globals are its own
#       even where an executable has symbols of the same names, and its hardware primitives
#       stay undefined until it is loaded, when they bind to the executable's board backend.
#       Tests find the file with $<TARGET_FILE:<Module>>.
#
#   dxe_image_host(<target> BACKEND <dxe world libraries>)
#       Makes an executable able to load driver images: it exports its symbols and links every
#       Hw* primitive of firmware/include/HwPrimitives.h from the backend libraries, whether
#       the executable calls them itself or not.

include_guard(GLOBAL)

function(dxe_driver_image name)
  cmake_parse_arguments(A "" "ENTRY" "SOURCES;LIBS" ${ARGN})
  if(NOT A_ENTRY)
    message(FATAL_ERROR "dxe_driver_image(${name}): ENTRY is required")
  endif()
  set(MODULE ${name})
  set(ENTRY ${A_ENTRY})
  set(shims)
  foreach(linkage C Cxx)
    set(shim ${CMAKE_CURRENT_BINARY_DIR}/${name}ImageEntry${linkage}.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/DxeImageEntry${linkage}.cpp.in ${shim} @ONLY)
    list(APPEND shims ${shim})
  endforeach()

  add_library(${name} MODULE ${EXCLUDE_IN_FUZZ} ${A_SOURCES} ${shims})
  set_target_properties(${name} PROPERTIES
      PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE ${WORLD_dxe_FLAGS} ${HOST_FIRMWARE_FLAGS}
                         ${HOST_DEBUG_INFO})
  target_link_options(${name} PRIVATE ${WORLD_dxe_FLAGS} -nostdlib -Wl,-e,DxeImageEntry
      -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  foreach(l IN LISTS A_LIBS)
    target_link_libraries(${name} PRIVATE ${l}_dxe)
  endforeach()
  target_link_libraries(${name} PRIVATE dxe_support_dxe fwinclude_dxe gcc)
endfunction()

function(dxe_image_host target)
  cmake_parse_arguments(A "" "" "BACKEND" ${ARGN})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  foreach(l IN LISTS A_BACKEND)
    target_link_libraries(${target} PRIVATE ${l}_dxe)
  endforeach()
  # Every primitive is linked in, whether the executable itself calls it or not.
  file(STRINGS ${PROJECT_SOURCE_DIR}/firmware/include/HwPrimitives.h declarations
       REGEX "[ *]Hw[A-Za-z0-9]+\\(")
  foreach(line IN LISTS declarations)
    string(REGEX MATCH "Hw[A-Za-z0-9]+" primitive "${line}")
    target_link_options(${target} PRIVATE "LINKER:--undefined=${primitive}")
  endforeach()
endfunction()
