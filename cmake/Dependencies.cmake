# One dep_* target per Debian package; the rest of the build sees only these names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# RE2 and utf8proc are linked from their static archives when the -dev packages
# ship them (Debian's do): two libraries fewer to load and relocate at every
# start of the plug-in. Their shared libraries are the fallback.
function(cr_link_preferring_archive target prefix archive)
  find_library(CR_${prefix}_ARCHIVE NAMES ${archive} HINTS ${${prefix}_LIBRARY_DIRS})
  if(CR_${prefix}_ARCHIVE)
    target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
    target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
    target_link_libraries(${target} INTERFACE ${CR_${prefix}_ARCHIVE} ${ARGN})
  else()
    target_link_libraries(${target} INTERFACE PkgConfig::${prefix})
  endif()
endfunction()

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
add_library(dep_re2 INTERFACE)
cr_link_preferring_archive(dep_re2 RE2 libre2.a Threads::Threads)

find_package(nlohmann_json 3 REQUIRED)
add_library(dep_json INTERFACE)
target_link_libraries(dep_json INTERFACE nlohmann_json::nlohmann_json)

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
add_library(dep_utf8proc INTERFACE)
cr_link_preferring_archive(dep_utf8proc UTF8PROC libutf8proc.a)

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

# cpp-httplib: a CMake package where there is one; Debian ships it as a compiled library
# (split header) described by pkg-config, to be linked with the definitions it was
# compiled with; otherwise the header alone.
find_package(httplib QUIET)
pkg_check_modules(CPPHTTPLIB IMPORTED_TARGET cpp-httplib)
add_library(dep_httplib INTERFACE)
if(TARGET httplib::httplib)
  target_link_libraries(dep_httplib INTERFACE httplib::httplib dep_openssl Threads::Threads)
elseif(CPPHTTPLIB_FOUND)
  target_link_libraries(dep_httplib INTERFACE PkgConfig::CPPHTTPLIB dep_openssl Threads::Threads)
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
