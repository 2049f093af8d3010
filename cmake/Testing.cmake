include(GoogleTest)
# cr_add_gtest(<name> SOURCES a_test.cpp ... LIBS lib ... [LABELS label ...] [DEPENDS target ...])
# One GoogleTest binary per component, registered with CTest. DEPENDS names the
# programs the test runs (the plug-in, the sandbox), built before it. Nothing is
# defined when the build has no tests (CR_TESTS=OFF).
function(cr_add_gtest name)
  if(NOT CR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cr_test_support dep_gtest cr_warnings)
  target_compile_definitions(${name} PRIVATE
    CR_BUILD_DIR="${CMAKE_BINARY_DIR}" CR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
