add_library(cr_warnings INTERFACE)
target_compile_options(cr_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

add_library(cr_sanitizers INTERFACE)
if(CR_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
