# The firmware images: the firmware sources cross-built with mingw-w64 into PE32 images for
# IA32 (the PEI modules, which execute in place from flash) and PE32+ images for X64 (the DXE
# drivers), on the real-instruction backend of the Hw primitives, with no C or C++ runtime.
#
# CMake drives one C++ compiler per project, so the cross compilers are called from custom
# commands: one per object (with a dependency file), one per archive, one per image.
#
#   image_library(<name> ARCHS IA32 [X64] SOURCES <folders or files> [INCLUDES <folders>])
#       An archive per architecture: <build>/firmware/images/lib/<ARCH>/lib<name>.a, with the
#       ctest test images.lib.<name>.<ARCH> that it uses nothing an image lacks.
#       A folder stands for its .cpp files (not those of its test/ folder). A library whose
#       folders hold no sources yet is skipped; modules that need it wait for it.
#
#   firmware_image(<Module> PEI|DXE <entry> SOURCES <folders or files> [INCLUDES <folders>]
#                  [LIBS <image libraries>] [OUTPUT_DIR <dir>] [SUBSYSTEM <n>] [NO_REPORT])
#       <build>/firmware/<Module>.efi and its link map <Module>.map, built by `all`, with the
#       ctest test images.<Module> that checks it. LIBS defaults to chipset_access (PEI) or
#       dxe_support (DXE), an empty LIBS links none of them; image_support (the instruction backend and the compiler-support
#       routines) is always linked. The entry may have C or C++ linkage: the link finds its
#       symbol. A module whose sources do not mention its entry yet waits, as does one whose
#       libraries have no sources yet.
#
#   firmware_image_at_base(<Module> <base> <output>)
#       The same objects linked again with the linker placing the image at <base> instead of 0
#       (no link map): what a rebased copy of <Module>.efi must equal byte for byte.
#
# Folders and files are relative to firmware/ unless absolute.

include_guard(GLOBAL)

foreach(arch IA32 X64)
  if(arch STREQUAL "IA32")
    set(triplet i686-w64-mingw32)
  else()
    set(triplet x86_64-w64-mingw32)
  endif()
  find_program(IMAGE_CXX_${arch} ${triplet}-g++)
  find_program(IMAGE_AR_${arch} ${triplet}-ar)
  find_program(IMAGE_NM_${arch} ${triplet}-nm)
  foreach(tool CXX AR NM)
    if(NOT IMAGE_${tool}_${arch})
      message(FATAL_ERROR "${triplet} tools not found: scripts/setup.sh installs mingw-w64")
    endif()
  endforeach()
  execute_process(COMMAND ${IMAGE_CXX_${arch}} -dumpversion
                  OUTPUT_VARIABLE IMAGE_CXX_VERSION_${arch} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()

set(IMAGE_FIRMWARE_DIR ${PROJECT_SOURCE_DIR}/firmware)
# Where the module images go; objects, archives and test images stay below firmware/images.
set(IMAGE_OUTPUT_DIR ${PROJECT_BINARY_DIR}/firmware)
set(IMAGE_WORK_DIR ${PROJECT_BINARY_DIR}/firmware/images)
set(IMAGE_LINKER_SCRIPT ${IMAGE_FIRMWARE_DIR}/images/FirmwareImage.ld)

# Compilation: the firmware flags of the host builds, plus what a bare image needs. No stack
# protector and no stack probes (both call into a runtime), one section per function and per
# object so that the link can drop what nothing uses, no compiler ident string, optimised
# for size (the PEI modules run from flash). Beside each object the compiler writes its frame
# sizes (.su) and its call graph with them (.ci), from which the size report works out the
# worst-case stack depth of every entry point and callback.
set(IMAGE_CXX_FLAGS
    -std=c++20 -Os ${FIRMWARE_FLAGS} -fno-stack-protector -mno-stack-arg-probe
    -ffunction-sections -fdata-sections -fno-ident -fstack-usage -fcallgraph-info=su)
# X64: the small code model addresses data directly, without mingw's indirection cells.
set(IMAGE_CXX_FLAGS_IA32)
set(IMAGE_CXX_FLAGS_X64 -mcmodel=small)

# Linking: no runtime, libraries or start files; our linker script (read-only data in .rdata,
# and no constructors, thread-locals, unwind tables or imports); base relocations kept;
# unused sections dropped; image base 0 (the loader, or the flash build for a PEIM that
# executes in place, relocates the image); no time stamp, so equal sources give equal images;
# symbols stripped (the link map keeps the addresses); no auto-import or pseudo-relocations,
# which would need a runtime.
set(IMAGE_LINK_FLAGS
    -nostdlib -Wl,-T,${IMAGE_LINKER_SCRIPT} -Wl,--gc-sections -Wl,--dynamicbase
    -Wl,--enable-reloc-section -Wl,--image-base,0 -Wl,--no-insert-timestamp -Wl,--strip-all
    -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc)
# Every image pulls in the relocation anchor of image_support (IA32 symbols carry a leading
# underscore), so every image has a base-relocation directory.
set(IMAGE_LINK_FLAGS_IA32 -Wl,--undefined=_ImageRelocationAnchor)
set(IMAGE_LINK_FLAGS_X64 -Wl,--disable-high-entropy-va -Wl,--undefined=ImageRelocationAnchor)

# Subsystem 11, EFI boot-service driver, for both kinds: the DXE drivers are boot-service
# drivers (FboDataSmm too: the DXE core loads it, and it loads its own SMM copy), and PEIMs
# carry the same value (the PEI core ignores the field).
set(IMAGE_SUBSYSTEM 11)

# PEI modules execute in place, so the file layout must be the memory layout: section and
# file alignment both 0x20, the smallest that keeps every section 32-byte aligned. DXE drivers
# are copied into memory by the loader: their sections are page-aligned in memory (so the
# loader can protect code and data pages apart) and packed at 0x20 in the file.
set(IMAGE_ALIGNMENT_PEI -Wl,--section-alignment,0x20 -Wl,--file-alignment,0x20)
set(IMAGE_ALIGNMENT_DXE -Wl,--section-alignment,0x1000 -Wl,--file-alignment,0x20)

# i386 COFF symbols carry a leading underscore.
set(IMAGE_SYMBOL_PREFIX_IA32 "_")
set(IMAGE_SYMBOL_PREFIX_X64 "")

# Expands folders (relative to firmware/) into their .cpp files and makes files absolute.
function(_image_sources out)
  set(result)
  foreach(item IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${item})
      set(item ${IMAGE_FIRMWARE_DIR}/${item})
    endif()
    if(IS_DIRECTORY ${item})
      file(GLOB found CONFIGURE_DEPENDS ${item}/*.cpp)
      list(SORT found)
      list(APPEND result ${found})
    elseif(EXISTS ${item})
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The include flags for folders (relative to firmware/), with firmware/include first.
function(_image_includes out)
  set(result -I${IMAGE_FIRMWARE_DIR}/include)
  foreach(item IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${item})
      set(item ${IMAGE_FIRMWARE_DIR}/${item})
    endif()
    if(NOT IS_DIRECTORY ${item})
      get_filename_component(item ${item} DIRECTORY)
    endif()
    list(APPEND result -I${item})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One custom command per source; the objects of <tag> land in their own folder.
function(_image_compile out arch tag)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  set(objects)
  foreach(src IN LISTS A_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    set(obj ${IMAGE_WORK_DIR}/obj/${arch}/${tag}/${rel}.o)
    get_filename_component(dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    string(REGEX REPLACE "\\.o$" "" aux ${obj})
    add_custom_command(
      OUTPUT ${obj}
      BYPRODUCTS ${aux}.su ${aux}.ci
      COMMAND ${IMAGE_CXX_${arch}} ${IMAGE_CXX_FLAGS} ${IMAGE_CXX_FLAGS_${arch}} ${A_FLAGS}
              ${A_INCLUDES} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${arch} image object ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

function(image_library name)
  cmake_parse_arguments(A "" "" "ARCHS;SOURCES;INCLUDES;FLAGS" ${ARGN})
  _image_sources(sources ${A_SOURCES})
  if(NOT sources)
    message(STATUS "Image library ${name}: no sources yet")
    return()
  endif()
  set(include_dirs ${A_INCLUDES})
  foreach(item IN LISTS A_SOURCES)
    list(APPEND include_dirs ${item})
  endforeach()
  _image_includes(includes ${include_dirs})
  foreach(arch IN LISTS A_ARCHS)
    _image_compile(objects ${arch} lib_${name} SOURCES ${sources} INCLUDES ${includes}
                   FLAGS ${A_FLAGS})
    set(archive ${IMAGE_WORK_DIR}/lib/${arch}/lib${name}.a)
    file(MAKE_DIRECTORY ${IMAGE_WORK_DIR}/lib/${arch})
    add_custom_command(
      OUTPUT ${archive}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
      COMMAND ${IMAGE_AR_${arch}} rcsD ${archive} ${objects}
      DEPENDS ${objects}
      COMMENT "Archiving ${arch} image library ${name}"
      VERBATIM)
    add_custom_target(image_lib_${name}_${arch} ALL DEPENDS ${archive})
    set_property(GLOBAL PROPERTY IMAGE_LIB_${name}_${arch} ${archive})

    # Everything the library calls must exist in an image: itself or image_support.
    set(providers)
    if(NOT name STREQUAL "image_support")
      get_property(providers GLOBAL PROPERTY IMAGE_LIB_image_support_${arch})
    endif()
    add_test(NAME images.lib.${name}.${arch}
             COMMAND ${CMAKE_COMMAND} -DNM=${IMAGE_NM_${arch}} -DLIBRARY=${archive}
                     -DPROVIDERS=${providers}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckImageLibrary.cmake)
    set_tests_properties(images.lib.${name}.${arch} PROPERTIES LABELS "images")
  endforeach()
  set_property(GLOBAL PROPERTY IMAGE_LIB_${name}_INCLUDES ${include_dirs})
endfunction()

function(firmware_image name kind entry)
  cmake_parse_arguments(A "NO_REPORT" "OUTPUT_DIR;SUBSYSTEM" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(kind STREQUAL "PEI")
    set(arch IA32)
    set(default_libs chipset_access)
  elseif(kind STREQUAL "DXE")
    set(arch X64)
    set(default_libs dxe_support)
  else()
    message(FATAL_ERROR "firmware_image(${name}): kind is PEI or DXE, not '${kind}'")
  endif()
  if("LIBS" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set(A_LIBS)  # LIBS given empty: image_support only
  elseif(NOT DEFINED A_LIBS)
    set(A_LIBS ${default_libs})
  endif()
  list(APPEND A_LIBS image_support)
  if(NOT A_OUTPUT_DIR)
    set(A_OUTPUT_DIR ${IMAGE_OUTPUT_DIR})
  endif()
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM ${IMAGE_SUBSYSTEM})
  endif()

  _image_sources(sources ${A_SOURCES})
  if(NOT sources)
    message(STATUS "Firmware image ${name}: no sources yet")
    return()
  endif()
  # Until the entry point lands the module is not an image yet. Any edit of its sources
  # configures again, so the image appears with the commit that brings the entry.
  set(has_entry FALSE)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} hits REGEX "${entry}")
    if(hits)
      set(has_entry TRUE)
    endif()
  endforeach()
  if(NOT has_entry)
    message(STATUS "Firmware image ${name}: waits for its entry point ${entry}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
    return()
  endif()

  set(archives)
  set(include_dirs ${A_SOURCES} ${A_INCLUDES})
  foreach(lib IN LISTS A_LIBS)
    get_property(archive GLOBAL PROPERTY IMAGE_LIB_${lib}_${arch})
    if(NOT archive)
      message(STATUS "Firmware image ${name}: waits for the ${arch} image library ${lib}")
      return()
    endif()
    list(APPEND archives ${archive})
    get_property(lib_includes GLOBAL PROPERTY IMAGE_LIB_${lib}_INCLUDES)
    list(APPEND include_dirs ${lib_includes})
  endforeach()
  _image_includes(includes ${include_dirs})
  _image_compile(objects ${arch} ${name} SOURCES ${sources} INCLUDES ${includes})

  set(image ${A_OUTPUT_DIR}/${name}.efi)
  set(map ${A_OUTPUT_DIR}/${name}.map)
  file(MAKE_DIRECTORY ${A_OUTPUT_DIR})
  set(flags ${IMAGE_LINK_FLAGS} ${IMAGE_LINK_FLAGS_${arch}} ${IMAGE_ALIGNMENT_${kind}}
            -Wl,--subsystem,${A_SUBSYSTEM} -Wl,-Map,${map})
  # Lists travel to the link script joined with '|'.
  string(JOIN "|" objects_arg ${objects})
  string(JOIN "|" archives_arg ${archives})
  string(JOIN "|" flags_arg ${flags})
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${CMAKE_COMMAND} -DCXX=${IMAGE_CXX_${arch}} -DNM=${IMAGE_NM_${arch}}
            -DOBJECTS=${objects_arg} -DARCHIVES=${archives_arg} -DFLAGS=${flags_arg}
            -DENTRY=${entry} -DOUTPUT=${image}
            -P ${PROJECT_SOURCE_DIR}/cmake/LinkFirmwareImage.cmake
    DEPENDS ${objects} ${archives} ${IMAGE_LINKER_SCRIPT}
            ${PROJECT_SOURCE_DIR}/cmake/LinkFirmwareImage.cmake
    COMMENT "Linking ${kind} image ${name}.efi"
    VERBATIM)
  add_custom_target(image_${name} ALL DEPENDS ${image})

  string(TOLOWER ${kind} kind_arg)
  add_test(NAME images.${name}
           COMMAND imagecheck check --kind ${kind_arg} --subsystem ${A_SUBSYSTEM} ${image})
  set_tests_properties(images.${name} PROPERTIES LABELS "images")

  set_property(GLOBAL PROPERTY IMAGE_FILE_${name} ${image})
  set_property(GLOBAL PROPERTY IMAGE_KIND_${name} ${kind})
  # What firmware_image_at_base needs to link the same image again.
  string(JOIN "|" base_flags_arg ${IMAGE_LINK_FLAGS} ${IMAGE_LINK_FLAGS_${arch}}
              ${IMAGE_ALIGNMENT_${kind}} -Wl,--subsystem,${A_SUBSYSTEM})
  set_property(GLOBAL PROPERTY IMAGE_LINK_${name}
               "${IMAGE_CXX_${arch}}" "${IMAGE_NM_${arch}}" "${objects_arg}" "${archives_arg}"
               "${base_flags_arg}" "${entry}")
  set_property(GLOBAL PROPERTY IMAGE_LINK_DEPENDS_${name} ${objects} ${archives}
               ${IMAGE_LINKER_SCRIPT})
  # For the size report: the link map, the entry, and the folders of the call graphs.
  set(objdirs ${IMAGE_WORK_DIR}/obj/${arch}/${name})
  foreach(lib IN LISTS A_LIBS)
    list(APPEND objdirs ${IMAGE_WORK_DIR}/obj/${arch}/lib_${lib})
  endforeach()
  string(JOIN "," objdirs_arg ${objdirs})
  set_property(GLOBAL PROPERTY IMAGE_DETAIL_${name} "${name}.efi@${map}@${entry}@${objdirs_arg}")
  if(NOT A_NO_REPORT)
    set_property(GLOBAL APPEND PROPERTY FIRMWARE_MODULE_IMAGES ${name})
  endif()
endfunction()

function(firmware_image_at_base name base output)
  get_property(link GLOBAL PROPERTY IMAGE_LINK_${name})
  get_property(depends GLOBAL PROPERTY IMAGE_LINK_DEPENDS_${name})
  if(NOT link)
    return()
  endif()
  list(GET link 0 cxx)
  list(GET link 1 nm)
  list(GET link 2 objects_arg)
  list(GET link 3 archives_arg)
  list(GET link 4 flags_arg)
  list(GET link 5 entry)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DCXX=${cxx} -DNM=${nm} -DOBJECTS=${objects_arg}
            -DARCHIVES=${archives_arg} "-DFLAGS=${flags_arg}|-Wl,--image-base,${base}"
            -DENTRY=${entry} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/LinkFirmwareImage.cmake
    DEPENDS ${depends} ${PROJECT_SOURCE_DIR}/cmake/LinkFirmwareImage.cmake
    COMMENT "Linking ${name} at ${base} for the rebase test"
    VERBATIM)
endfunction()
