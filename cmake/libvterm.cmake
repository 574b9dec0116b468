# The terminal's emulator: libvterm, built here from Debian's source of the packaged version with
# the patches under third_party/libvterm/, as a static library of each build. It is compiled with
# the build's own checkers (AddressSanitizer and UBSan in the checked and fuzz builds,
# ThreadSanitizer in the thread-checked one) and optimised in the optimised ones, so that every
# check sees inside its memory. scripts/install-deps fetches the source; the patched copy lives in
# the build folder and is made again whenever a patch or a file of the source changes.

set(LOOMHALL_VTERM_VERSION 0.1.4)
if(DEFINED ENV{LOOMHALL_SOURCES})
  set(loomhall_sources_default "$ENV{LOOMHALL_SOURCES}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(loomhall_sources_default "$ENV{XDG_CACHE_HOME}/loomhall/sources")
else()
  set(loomhall_sources_default "$ENV{HOME}/.cache/loomhall/sources")
endif()
set(LOOMHALL_VTERM_SOURCE "${loomhall_sources_default}/libvterm-${LOOMHALL_VTERM_VERSION}" CACHE PATH
  "Debian's unpacked source of libvterm ${LOOMHALL_VTERM_VERSION}")
if(NOT EXISTS "${LOOMHALL_VTERM_SOURCE}/src/parser.c")
  message(FATAL_ERROR "libvterm's source is missing at ${LOOMHALL_VTERM_SOURCE}: scripts/install-deps fetches it")
endif()

file(GLOB LOOMHALL_VTERM_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/third_party/libvterm/*.patch)
list(SORT LOOMHALL_VTERM_PATCHES)
file(GLOB_RECURSE loomhall_vterm_originals CONFIGURE_DEPENDS RELATIVE ${LOOMHALL_VTERM_SOURCE}
  ${LOOMHALL_VTERM_SOURCE}/include/* ${LOOMHALL_VTERM_SOURCE}/src/*)
list(SORT loomhall_vterm_originals)
set(loomhall_vterm_inputs ${LOOMHALL_VTERM_PATCHES})
foreach(file IN LISTS loomhall_vterm_originals)
  list(APPEND loomhall_vterm_inputs ${LOOMHALL_VTERM_SOURCE}/${file})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${loomhall_vterm_inputs})

# The patched copy is made again when any file of the source or any patch is not what it was made
# from. It is made in a folder beside the copy and only the files whose text differs are written
# over, with the time of this run: Debian's files carry their release's times, older than any
# object, so a file that went back to its pristine text (a patch removed, another branch) would
# otherwise keep the object of its patched text.
set(loomhall_vterm_dir ${CMAKE_BINARY_DIR}/libvterm-${LOOMHALL_VTERM_VERSION})
set(loomhall_vterm_stamp "")
foreach(file IN LISTS loomhall_vterm_originals)
  file(SHA256 ${LOOMHALL_VTERM_SOURCE}/${file} hash)
  string(APPEND loomhall_vterm_stamp "${file} ${hash}\n")
endforeach()
set(loomhall_vterm_patch_names)
foreach(patch IN LISTS LOOMHALL_VTERM_PATCHES)
  file(SHA256 ${patch} hash)
  get_filename_component(name ${patch} NAME)
  string(APPEND loomhall_vterm_stamp "${name} ${hash}\n")
  get_filename_component(name ${patch} NAME_WE)
  list(APPEND loomhall_vterm_patch_names ${name})
endforeach()
set(loomhall_vterm_made "")
if(EXISTS ${loomhall_vterm_dir}/.patched)
  file(READ ${loomhall_vterm_dir}/.patched loomhall_vterm_made)
endif()
if(NOT loomhall_vterm_made STREQUAL loomhall_vterm_stamp)
  set(staging ${loomhall_vterm_dir}.staging)
  file(REMOVE_RECURSE ${staging})
  file(REMOVE ${loomhall_vterm_dir}/.patched)
  file(COPY ${LOOMHALL_VTERM_SOURCE}/include ${LOOMHALL_VTERM_SOURCE}/src DESTINATION ${staging})
  find_program(LOOMHALL_PATCH patch REQUIRED)
  foreach(patch IN LISTS LOOMHALL_VTERM_PATCHES)
    execute_process(COMMAND ${LOOMHALL_PATCH} -p1 --batch --forward --quiet --no-backup-if-mismatch -i ${patch}
      WORKING_DIRECTORY ${staging} RESULT_VARIABLE applied OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT applied EQUAL 0)
      file(REMOVE_RECURSE ${staging})
      message(FATAL_ERROR "The libvterm patch ${patch} does not apply:\n${out}")
    endif()
  endforeach()
  file(GLOB_RECURSE patched RELATIVE ${staging} ${staging}/*)
  file(GLOB_RECURSE present RELATIVE ${loomhall_vterm_dir} ${loomhall_vterm_dir}/include/* ${loomhall_vterm_dir}/src/*)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST patched)
      file(REMOVE ${loomhall_vterm_dir}/${file})
    endif()
  endforeach()
  foreach(file IN LISTS patched)
    set(old "")
    if(EXISTS ${loomhall_vterm_dir}/${file})
      file(SHA256 ${loomhall_vterm_dir}/${file} old)
    endif()
    file(SHA256 ${staging}/${file} new)
    if(NOT old STREQUAL new)
      get_filename_component(parent ${loomhall_vterm_dir}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(COPY_FILE ${staging}/${file} ${loomhall_vterm_dir}/${file})
      file(TOUCH ${loomhall_vterm_dir}/${file})
    endif()
  endforeach()
  file(REMOVE_RECURSE ${staging})
  file(WRITE ${loomhall_vterm_dir}/.patched "${loomhall_vterm_stamp}")
endif()

if(LOOMHALL_FUZZ)
  set(loomhall_vterm_checks "AddressSanitizer, UBSan and fuzzer coverage")
elseif(LOOMHALL_SANITIZE)
  set(loomhall_vterm_checks "AddressSanitizer and UBSan")
elseif(LOOMHALL_TSAN)
  set(loomhall_vterm_checks "ThreadSanitizer")
else()
  set(loomhall_vterm_checks "no checker, ${CMAKE_BUILD_TYPE}")
endif()
list(JOIN loomhall_vterm_patch_names ", " loomhall_vterm_patch_list)
message(STATUS "libvterm ${LOOMHALL_VTERM_VERSION} from Debian's source (${LOOMHALL_VTERM_SOURCE}), built here "
  "with ${loomhall_vterm_checks}; patches: ${loomhall_vterm_patch_list}")

file(GLOB LOOMHALL_VTERM_C_SOURCES ${loomhall_vterm_dir}/src/*.c)

# One static library of libvterm. `plain` leaves out the build's checkers, for the copy that runs
# under valgrind's memcheck.
function(loomhall_vterm_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLAIN" "" "")
  add_library(${name} STATIC ${LOOMHALL_VTERM_C_SOURCES})
  set_target_properties(${name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} SYSTEM PUBLIC ${loomhall_vterm_dir}/include)
  target_include_directories(${name} PRIVATE ${loomhall_vterm_dir}/src)
  # Its own code, as its authors wrote it: the project's warnings are not for it.
  if(arg_PLAIN)
    set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS -w -O1 -g)
  else()
    target_compile_options(${name} PRIVATE -w)
    if(LOOMHALL_FUZZ)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endif()
endfunction()
