# One dep_* target per Debian package; the rest of the build sees only these names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE PkgConfig::RE2)

find_package(nlohmann_json 3 REQUIRED)
add_library(dep_json INTERFACE)
target_link_libraries(dep_json INTERFACE nlohmann_json::nlohmann_json)

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
add_library(dep_utf8proc INTERFACE)
target_link_libraries(dep_utf8proc INTERFACE PkgConfig::UTF8PROC)

# libcurl and libarchive: the plug-in opens them at run time (dlopen) so that
# start-up does not pay for their dependencies; only their headers are used at
# build time. Test servers and benchmarks may link them directly.
find_package(CURL REQUIRED)
add_library(dep_curl_headers INTERFACE)
target_include_directories(dep_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
add_library(dep_curl INTERFACE)
target_link_libraries(dep_curl INTERFACE CURL::libcurl)

find_package(LibArchive REQUIRED)
add_library(dep_archive_headers INTERFACE)
target_include_directories(dep_archive_headers INTERFACE ${LibArchive_INCLUDE_DIRS})
add_library(dep_archive INTERFACE)
target_link_libraries(dep_archive INTERFACE LibArchive::LibArchive)

add_library(dep_dl INTERFACE)
target_link_libraries(dep_dl INTERFACE ${CMAKE_DL_LIBS})

find_package(OpenSSL REQUIRED)
add_library(dep_openssl INTERFACE)
target_link_libraries(dep_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)

# Debian ships cpp-httplib as a compiled library with a CMake package.
find_package(httplib QUIET)
add_library(dep_httplib INTERFACE)
if(TARGET httplib::httplib)
  target_link_libraries(dep_httplib INTERFACE httplib::httplib dep_openssl Threads::Threads)
else()
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  target_include_directories(dep_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
  target_compile_definitions(dep_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(dep_httplib INTERFACE dep_openssl Threads::Threads)
endif()

if(CR_TESTS)
  find_package(GTest REQUIRED)
  add_library(dep_gtest INTERFACE)
  target_link_libraries(dep_gtest INTERFACE GTest::gtest GTest::gmock Threads::Threads)
  find_package(benchmark QUIET)
endif()
