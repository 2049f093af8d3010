# cr_add_command(<family> SOURCES a.cpp ... [PUBLIC libs] [PRIVATE libs] [TEST_LIBS libs])
# One command family: the library cr_cmd_<family> over the layers every command
# uses, and its test <family>_test.cpp when the folder has one.
function(cr_add_command family)
  cmake_parse_arguments(C "" "" "SOURCES;PUBLIC;PRIVATE;TEST_LIBS" ${ARGN})
  set(lib cr_cmd_${family})
  add_library(${lib} STATIC ${C_SOURCES})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${lib}
    PUBLIC cr_cmd_common cr_fw_terminal cr_fw_host cr_lib_cli cr_lib_abort cr_svc_core ${C_PUBLIC}
    PRIVATE cr_i18n ${C_PRIVATE} cr_warnings)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${family}_test.cpp)
    cr_add_gtest(${lib}_test SOURCES ${family}_test.cpp LIBS ${lib} cr_i18n ${C_TEST_LIBS} GTest::gtest_main)
  endif()
endfunction()
