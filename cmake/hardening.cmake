# Debian's hardening set, what dpkg-buildflags gives with hardening=+all on x86-64, for every
# program built here, in every build: the shipped installer reads bytes from any server. The
# libraries of the portable root are compiled with the same set (scripts/portable-root).
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                    -Werror=format-security)
# Fortified calls need the optimiser, and a sanitizer checks those calls itself, better.
if(NOT TAVENA_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
