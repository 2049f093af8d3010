# Installation (cmake --install) and the Debian package (make package, CPack).
#
#   PREFIX/bin/cr-sandbox
#   PREFIX/lib/ostrelcloud/plugins/container-registry/container-registry   the plug-in
#   PREFIX/bin/container-registry -> the plug-in, to run it by hand
#   PREFIX/share/doc/container-registry/README.md
#
# PREFIX is CMAKE_INSTALL_PREFIX (/usr/local unless given); the package installs in /usr.
include(GNUInstallDirs)

set(CR_INSTALL_PLUGINDIR "lib/ostrelcloud/plugins/container-registry" CACHE STRING
    "Folder of the plug-in executable, relative to the installation prefix")

install(TARGETS container-registry RUNTIME DESTINATION ${CR_INSTALL_PLUGINDIR})
install(TARGETS cr-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/container-registry)
# A relative link, so that it holds wherever the tree is unpacked (DESTDIR, CPack staging).
file(RELATIVE_PATH cr_plugin_from_bin "/prefix/${CMAKE_INSTALL_BINDIR}"
     "/prefix/${CR_INSTALL_PLUGINDIR}/container-registry")
install(CODE "
  set(cr_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${cr_bin}\")
  file(CREATE_LINK \"${cr_plugin_from_bin}\" \"\${cr_bin}/container-registry\" SYMBOLIC)
  message(STATUS \"Installing: \${cr_bin}/container-registry -> ${cr_plugin_from_bin}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/container-registry\")
")

# The libraries the plug-in opens with dlopen (src/cr/lib/dynlib/sonames.hpp): no linker
# records them, so each becomes an explicit dependency on the Debian package that ships it,
# with the minimum version of that package's shlibs entry, as dpkg-shlibdeps would write for
# a linked library. The linked ones come from dpkg-shlibdeps.
function(cr_dlopen_dependencies out)
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/cr/lib/dynlib/sonames.hpp lines REGEX "\"lib[^\"]+\\.so\\.[0-9]+\"")
  set(depends "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"(lib[^\"]+)\\.so\\.([0-9]+)\"" soname "${line}")
    set(lib "${CMAKE_MATCH_1}")
    set(major "${CMAKE_MATCH_2}")
    # The library of the target architecture, not a compatibility one (lib32, i386).
    execute_process(COMMAND dpkg-query -S "*/${CMAKE_LIBRARY_ARCHITECTURE}/${lib}.so.${major}"
                    OUTPUT_VARIABLE owners RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT owners MATCHES "^([^:, ]+)(:[a-z0-9]+)?: ")
      message(WARNING "No installed Debian package ships ${lib}.so.${major}; the package will not depend on it")
      continue()
    endif()
    set(package "${CMAKE_MATCH_1}")
    set(arch_package "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    execute_process(COMMAND dpkg-query --control-show "${arch_package}" shlibs
                    OUTPUT_VARIABLE shlibs RESULT_VARIABLE rc ERROR_QUIET)
    set(dependency "${package}")
    if(rc EQUAL 0 AND shlibs MATCHES "(^|\n)${lib} ${major} ([^\n]+)")
      set(dependency "${CMAKE_MATCH_2}")
    endif()
    list(APPEND depends "${dependency}")
  endforeach()
  list(JOIN depends ", " depends)
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

find_program(CR_DPKG_QUERY dpkg-query)
if(NOT CR_DPKG_QUERY)
  message(STATUS "dpkg-query not found: no Debian package (make package) in this build")
  return()
endif()
cr_dlopen_dependencies(CR_DLOPEN_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME container-registry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Container Registry CLI team <cr-cli@ostrelcloud.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Container registry plug-in for the Ostrel Cloud command line, with a local emulator")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The container-registry plug-in (ostrelcloud cr) manages namespaces, images,\n\
vulnerability reports and exemptions, registry tokens, quotas and plans, remote\n\
builds and archive imports of a hosted container registry. cr-sandbox plays\n\
those services on 127.0.0.1, to try the plug-in and to test scripts offline.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Joined with what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CR_DLOPEN_DEPENDS}")
# HTTPS needs the system's trust store; login and kvx-archive-load run docker.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io | docker-ce")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
include(CPack)
