add_library(cr_warnings INTERFACE)
target_compile_options(cr_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports copies inside std::string (assignments and concatenations inlined from
# libstdc++) as overlapping memcpy calls when it optimises: a false positive of that
# compiler (GCC bug 105329, gone in GCC 13) in the library's code rather than ours, which
# comes and goes with inlining. Overlapping copies in our own code are caught at run time
# by AddressSanitizer in the tests. (Unoptimised builds never report it.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(cr_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

add_library(cr_sanitizers INTERFACE)
if(CR_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
