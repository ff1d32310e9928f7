# The include boundary between source folders, run on small planted folders: each case plants one
# file in a folder `steps/net` that builds on steps/base and links curl, runs the check as the build
# runs it and compares what it says.
#   cmake -DWORK=<scratch folder> -P tests/cmake/layers_test.cmake
cmake_policy(SET CMP0007 NEW)  # an expected message may be empty
set(check "${CMAKE_CURRENT_LIST_DIR}/../../cmake/layers.cmake")
set(refusal_tail "across its folder's boundary")

# Each case: a name, the planted file's includes (joined by |), and the message expected (empty:
# the check passes).
set(cases
  "own folder and a base|#include \"steps/net/ranges.h\"|#include \"steps/base/files.h\"|"
  "the C++ and C libraries|#include <vector>|#include <sys/stat.h>|#include <cstdio>|"
  "a linked library|#include <curl/curl.h>|"
  "a folder it does not build on|#include \"steps/unpack/archive.h\"|steps/net/planted.cpp includes steps/unpack/archive.h ${refusal_tail}: steps/unpack/ is not among the folders it builds on (steps/net/ builds on steps/base)"
  "a step above it|#include \"steps/download.h\"|steps/net/planted.cpp includes steps/download.h ${refusal_tail}: steps/ is not among the folders it builds on (steps/net/ builds on steps/base)"
  "a library it does not link|#include <zip.h>|steps/net/planted.cpp includes zip.h ${refusal_tail}: steps/net/ does not link zip (steps/net/ builds on steps/base)"
  "ISA-L's headers in their folder|#include <isa-l/igzip_lib.h>|steps/net/planted.cpp includes isa-l/igzip_lib.h ${refusal_tail}: steps/net/ does not link isal (steps/net/ builds on steps/base)"
  "ISA-L's header of all its headers|#include <isa-l.h>|steps/net/planted.cpp includes isa-l.h ${refusal_tail}: steps/net/ does not link isal (steps/net/ builds on steps/base)"
  "Qt outside the front end|#  include <QWidget>|steps/net/planted.cpp includes QWidget ${refusal_tail}: steps/net/ does not link qt (steps/net/ builds on steps/base)"
)

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name)
  list(POP_BACK parts expected)
  list(JOIN parts "\n" content)
  set(folder "${WORK}/layers/steps/net")
  file(REMOVE_RECURSE "${WORK}/layers")
  file(WRITE "${folder}/planted.cpp" "${content}\nint planted = 0;\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${folder}" -DNAME=steps/net -DBUILDS_ON=steps/base
            -DHEADERS=curl -P "${check}"
    RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${said}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: refused, but should pass: ${said}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(status EQUAL 0 OR NOT said MATCHES "\\(message\\): (.*) Call Stack"
         OR NOT CMAKE_MATCH_1 STREQUAL "${expected}")
    message(SEND_ERROR "${name}: expected \"${expected}\", got status ${status}: ${said}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}/layers")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
