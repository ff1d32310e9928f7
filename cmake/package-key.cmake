# The maker's minisign public key that TAVENA_PACKAGE_KEY takes, checked when configuring: a key
# that is not one would build an installer that refuses every package, and only its users would
# find out. Included by the project; `cmake -DKEY=<line> -P cmake/package-key.cmake` checks one
# line alone.

# A minisign public key is the base64 of 42 bytes: "Ed", the 8-byte key ID and the 32-byte Ed25519
# key. 42 bytes are 14 whole groups of 3, so 56 characters with no padding.
set(TAVENA_KEY_CHARACTERS 56)
set(TAVENA_BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
# "Ed" as the two byte values that open the key.
set(TAVENA_KEY_ALGORITHM 69 100)

# The three bytes that the first four base64 characters of `text` decode to, into `out` as a list.
function(tavena_decode_first_group text out)
  set(value 0)
  foreach(at RANGE 3)
    string(SUBSTRING "${text}" ${at} 1 character)
    string(FIND "${TAVENA_BASE64_ALPHABET}" "${character}" digit)
    math(EXPR value "(${value} << 6) | ${digit}")
  endforeach()
  math(EXPR first "${value} >> 16")
  math(EXPR second "(${value} >> 8) & 255")
  math(EXPR third "${value} & 255")
  set(${out} ${first} ${second} ${third} PARENT_SCOPE)
endfunction()

# Fails the configuration, saying what is wrong, unless `key` is a minisign public key's base64
# line; an empty key passes with a note that the installer then takes packages unsigned.
function(tavena_check_package_key key)
  if(key STREQUAL "")
    message(STATUS "TAVENA_PACKAGE_KEY is empty: this installer takes packages unsigned")
    return()
  endif()
  string(LENGTH "${key}" length)
  if(NOT length EQUAL TAVENA_KEY_CHARACTERS OR NOT key MATCHES "^[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "TAVENA_PACKAGE_KEY '${key}' is not a minisign public key: it must be the "
                        "${TAVENA_KEY_CHARACTERS} base64 characters of the second line of the key's "
                        ".pub file (minisign -G writes it)")
  endif()
  tavena_decode_first_group("${key}" bytes)
  list(SUBLIST bytes 0 2 algorithm)
  if(NOT algorithm STREQUAL "${TAVENA_KEY_ALGORITHM}")
    message(FATAL_ERROR "TAVENA_PACKAGE_KEY '${key}' is not a minisign public key: decoded, it does "
                        "not start with \"Ed\", as an Ed25519 minisign key does")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavena_check_package_key("${KEY}")
endif()
