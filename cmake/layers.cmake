# The boundaries between the source folders. Each folder of machinery is one library that builds
# on the folders it names and links the third-party libraries it names; its files may include the
# headers of their own folder, of the folders named and of the third-party libraries named, and
# nothing else. A file that includes across that boundary fails the build, with the file and the
# include named, before anything of its library is compiled.
#
# Included by the build (tavena_layer), and run as a script by the check itself:
#   cmake -DFOLDER=<folder> -DNAME=<folder relative to src> -DBUILDS_ON=<a,b> -DHEADERS=<x,y>
#         [-DSTAMP=<file>] -P cmake/layers.cmake

# The third-party headers watched, by the name a folder gives for them: a regular expression on
# what stands between the include's angle brackets.
set(TAVENA_HEADER_GROUP_curl "^curl/")
set(TAVENA_HEADER_GROUP_crypto "^openssl/")
set(TAVENA_HEADER_GROUP_zip "^zip(conf)?\\.h$")
set(TAVENA_HEADER_GROUP_zlib "^zlib\\.h$")
# ISA-L installs isa-l.h and its headers in isa-l/.
set(TAVENA_HEADER_GROUP_isal "^isa-l(\\.h$|/)")
set(TAVENA_HEADER_GROUP_qt "^Q[A-Za-z]*$|^Qt[A-Za-z]*/")
set(TAVENA_HEADER_GROUPS curl crypto zip zlib isal qt)

# Stops with a message naming the first include in `folder` (whose name below src/ is `name`) that
# is neither of `name`, of a folder in `builds_on`, nor of a third-party group in `headers`.
function(tavena_check_layer folder name builds_on headers)
  file(GLOB files LIST_DIRECTORIES false "${folder}/*.h" "${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(file_name "${file}" NAME)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*" "\\1\\2" include
                           "${line}")
      string(SUBSTRING "${include}" 0 1 quote)
      string(SUBSTRING "${include}" 1 -1 header)
      set(refused "")
      if(quote STREQUAL "\"")
        get_filename_component(header_folder "${header}" DIRECTORY)
        if(NOT header_folder STREQUAL "" AND NOT header_folder STREQUAL name)
          list(FIND builds_on "${header_folder}" known)
          if(known EQUAL -1)
            set(refused "${header_folder}/ is not among the folders it builds on")
          endif()
        endif()
      else()
        foreach(group IN LISTS TAVENA_HEADER_GROUPS)
          list(FIND headers "${group}" allowed)
          if(header MATCHES "${TAVENA_HEADER_GROUP_${group}}" AND allowed EQUAL -1)
            set(refused "${name}/ does not link ${group}")
          endif()
        endforeach()
      endif()
      if(refused)
        if(builds_on)
          string(REPLACE ";" ", " named "${builds_on}")
        else()
          set(named "nothing else")
        endif()
        message(FATAL_ERROR "${name}/${file_name} includes ${header} across its folder's boundary: "
                            "${refused} (${name}/ builds on ${named})")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Lists come comma-separated, so that a build command passes each as one word.
  string(REPLACE "," ";" builds_on "${BUILDS_ON}")
  string(REPLACE "," ";" headers "${HEADERS}")
  tavena_check_layer("${FOLDER}" "${NAME}" "${builds_on}" "${headers}")
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

# Makes the library `target` of the folder `name` (below src/) from SOURCES, building on the
# libraries of BUILDS_ON (folder names below src/, whose libraries are tavena_<last part>) and
# linking LINKS, whose headers HEADERS names by group. Its include boundary is checked whenever one
# of its files changes.
function(tavena_layer target name)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" "SOURCES;BUILDS_ON;LINKS;HEADERS")
  set(folder "${PROJECT_SOURCE_DIR}/src/${name}")
  list(TRANSFORM layer_SOURCES PREPEND "${folder}/")
  add_library(${target} STATIC ${layer_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(bases "")
  foreach(base IN LISTS layer_BUILDS_ON)
    get_filename_component(base_name "${base}" NAME)
    list(APPEND bases tavena_${base_name})
  endforeach()
  target_link_libraries(${target} PUBLIC ${bases} ${layer_LINKS})

  file(GLOB checked CONFIGURE_DEPENDS "${folder}/*.h" "${folder}/*.cpp")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.boundary")
  # The list of files is a dependency too: a file added after the last check is older than its
  # stamp, and is checked all the same.
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}.boundary-files")
  file(CONFIGURE OUTPUT "${listed}" CONTENT "${checked}\n")
  string(REPLACE ";" "," builds_on "${layer_BUILDS_ON}")
  string(REPLACE ";" "," headers "${layer_HEADERS}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${folder}" "-DNAME=${name}"
            "-DBUILDS_ON=${builds_on}" "-DHEADERS=${headers}" "-DSTAMP=${stamp}"
            -P "${PROJECT_SOURCE_DIR}/cmake/layers.cmake"
    DEPENDS ${checked} "${listed}" "${PROJECT_SOURCE_DIR}/cmake/layers.cmake"
    COMMENT "Checking the includes of src/${name}/" VERBATIM)
  add_custom_target(${target}_boundary DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_boundary)
endfunction()
