include(GoogleTest)
# cr_add_gtest(<name> SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest binary per component, registered with CTest.
function(cr_add_gtest name)
  if(NOT CR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cr_test_support dep_gtest cr_warnings)
  target_compile_definitions(${name} PRIVATE
    CR_BUILD_DIR="${CMAKE_BINARY_DIR}" CR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
