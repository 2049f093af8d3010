# Installation (cmake --install) and the Debian packages (make package, CPack).
#
# container-registry (component plugin):
#   PREFIX/lib/ostrelcloud/plugins/container-registry/container-registry   the plug-in
#   PREFIX/bin/container-registry -> the plug-in, to run it by hand
#   PREFIX/share/man/man1/container-registry.1.gz
#   PREFIX/share/bash-completion/completions/container-registry
#   PREFIX/share/doc/container-registry/{README.md.gz,copyright,changelog.Debian.gz}
# container-registry-sandbox (component sandbox):
#   PREFIX/bin/cr-sandbox
#   PREFIX/share/man/man1/cr-sandbox.1.gz
#   PREFIX/share/doc/container-registry-sandbox/{README.md.gz,copyright,changelog.Debian.gz}
# Each package has a -dbgsym package with the debug information of its program.
#
# PREFIX is CMAKE_INSTALL_PREFIX (/usr/local unless given); the packages install in /usr.
# The manual pages and the completion are made at build time from the programs' own
# catalogue and help (packaging/doc_gen.cpp), so they follow every command and option.
include(GNUInstallDirs)

set(CR_INSTALL_PLUGINDIR "lib/ostrelcloud/plugins/container-registry" CACHE STRING
    "Folder of the plug-in executable, relative to the installation prefix")
set(cr_packaging ${CMAKE_SOURCE_DIR}/packaging)

# The Debian version and date come from the top entry of packaging/changelog; its
# upstream part must be the project's version.
file(STRINGS ${cr_packaging}/changelog cr_changelog)
list(GET cr_changelog 0 cr_changelog_head)
if(NOT cr_changelog_head MATCHES "^container-registry \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line names no version: ${cr_changelog_head}")
endif()
set(CR_DEBIAN_UPSTREAM_VERSION "${CMAKE_MATCH_1}")
set(CR_DEBIAN_REVISION "${CMAKE_MATCH_2}")
if(NOT CR_DEBIAN_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog is at ${CR_DEBIAN_UPSTREAM_VERSION}, the project at "
                      "${PROJECT_VERSION}: add a changelog entry for the new version")
endif()
set(cr_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
foreach(line IN LISTS cr_changelog)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([+-])([0-9][0-9])([0-9][0-9])$")
    set(day ${CMAKE_MATCH_1})
    list(FIND cr_month_names ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1")
    set(year ${CMAKE_MATCH_3})
    math(EXPR seconds "(${CMAKE_MATCH_4} * 60 + ${CMAKE_MATCH_5}) * 60 + ${CMAKE_MATCH_6}")
    math(EXPR offset "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
    if(CMAKE_MATCH_7 STREQUAL "-")
      math(EXPR offset "0 - ${offset}")
    endif()
    break()
  endif()
endforeach()
if(NOT DEFINED day OR month EQUAL 0)
  message(FATAL_ERROR "packaging/changelog: the top entry has no date line")
endif()
# Days since 1970-01-01 of the proleptic Gregorian date (years from 1970 on).
set(y ${year})
if(month LESS_EQUAL 2)
  math(EXPR y "${y} - 1")
  math(EXPR m "${month} + 9")
else()
  math(EXPR m "${month} - 3")
endif()
math(EXPR era "${y} / 400")
math(EXPR yoe "${y} - ${era} * 400")
math(EXPR doy "(153 * ${m} + 2) / 5 + ${day} - 1")
math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
math(EXPR days "${era} * 146097 + ${doe} - 719468")
# The date files in the packages carry, unless the environment fixes another.
math(EXPR CR_SOURCE_DATE_EPOCH "${days} * 86400 + ${seconds} - ${offset}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CR_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(month LESS 10)
  set(month "0${month}")
endif()
if(day LESS 10)
  set(day "0${day}")
endif()
set(CR_RELEASE_DATE "${year}-${month}-${day}")

# Manual pages, completion and compressed documents, made at build time.
add_executable(cr_doc_gen ${cr_packaging}/doc_gen.cpp)
target_link_libraries(cr_doc_gen PRIVATE dep_json cr_warnings)
set(cr_doc ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${cr_doc})
# The programs speak English to the generator whatever the builder's locale, and need no home.
set(cr_run_clean env -i PATH=/usr/bin:/bin LC_ALL=C ASAN_OPTIONS=detect_leaks=0)
add_custom_command(OUTPUT ${cr_doc}/metadata.json
  COMMAND ${cr_run_clean} $<TARGET_FILE:container-registry> SendMetadata > ${cr_doc}/metadata.json
  DEPENDS container-registry
  COMMENT "Reading the plug-in's command catalogue")
add_custom_command(OUTPUT ${cr_doc}/cr-sandbox.help
  COMMAND ${cr_run_clean} $<TARGET_FILE:cr-sandbox> --help > ${cr_doc}/cr-sandbox.help
  DEPENDS cr-sandbox
  COMMENT "Reading cr-sandbox's help")
add_custom_command(OUTPUT ${cr_doc}/container-registry.1
  COMMAND cr_doc_gen plugin-man ${cr_doc}/metadata.json ${cr_packaging}/container-registry.1.in
          ${CR_DEBIAN_UPSTREAM_VERSION} ${CR_RELEASE_DATE} ${cr_doc}/container-registry.1
  DEPENDS cr_doc_gen ${cr_doc}/metadata.json ${cr_packaging}/container-registry.1.in)
add_custom_command(OUTPUT ${cr_doc}/cr-sandbox.1
  COMMAND cr_doc_gen sandbox-man ${cr_doc}/cr-sandbox.help ${cr_packaging}/cr-sandbox.1.in
          ${CR_DEBIAN_UPSTREAM_VERSION} ${CR_RELEASE_DATE} ${cr_doc}/cr-sandbox.1
  DEPENDS cr_doc_gen ${cr_doc}/cr-sandbox.help ${cr_packaging}/cr-sandbox.1.in)
add_custom_command(OUTPUT ${cr_doc}/completion/container-registry
  COMMAND ${CMAKE_COMMAND} -E make_directory ${cr_doc}/completion
  COMMAND cr_doc_gen plugin-completion ${cr_doc}/metadata.json ${cr_doc}/completion/container-registry
  DEPENDS cr_doc_gen ${cr_doc}/metadata.json)
# gzip -n: no name or time stamp inside, so that the same sources give the same bytes.
set(cr_doc_files ${cr_doc}/completion/container-registry)
foreach(pair "container-registry.1.gz:${cr_doc}/container-registry.1" "cr-sandbox.1.gz:${cr_doc}/cr-sandbox.1"
             "README.md.gz:${cr_packaging}/user_readme.md" "changelog.Debian.gz:${cr_packaging}/changelog")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 input)
  add_custom_command(OUTPUT ${cr_doc}/${name}
    COMMAND gzip -9n -c ${input} > ${cr_doc}/${name}
    DEPENDS ${input})
  list(APPEND cr_doc_files ${cr_doc}/${name})
endforeach()
add_custom_target(cr_docs ALL DEPENDS ${cr_doc_files})

# The programs.
install(TARGETS container-registry RUNTIME DESTINATION ${CR_INSTALL_PLUGINDIR} COMPONENT plugin)
install(TARGETS cr-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)
# A relative link, so that it holds wherever the tree is unpacked (DESTDIR, CPack staging).
file(RELATIVE_PATH cr_plugin_from_bin "/prefix/${CMAKE_INSTALL_BINDIR}"
     "/prefix/${CR_INSTALL_PLUGINDIR}/container-registry")
install(CODE "
  set(cr_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${cr_bin}\")
  file(CREATE_LINK \"${cr_plugin_from_bin}\" \"\${cr_bin}/container-registry\" SYMBOLIC)
  message(STATUS \"Installing: \${cr_bin}/container-registry -> ${cr_plugin_from_bin}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/container-registry\")
" COMPONENT plugin)

# Their documents. The Debian changelog and the lintian overrides go into the packages only.
install(FILES ${cr_doc}/container-registry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plugin)
install(FILES ${cr_doc}/cr-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)
install(FILES ${cr_doc}/completion/container-registry
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT plugin)
foreach(component_package "plugin:container-registry" "sandbox:container-registry-sandbox")
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${cr_doc}/README.md.gz ${cr_packaging}/copyright DESTINATION ${docdir} COMPONENT ${component})
  install(FILES ${cr_doc}/changelog.Debian.gz DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${cr_packaging}/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin sandbox)
set(CPACK_PACKAGE_NAME container-registry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${CR_DEBIAN_UPSTREAM_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CR_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "Container Registry CLI team <cr-cli@ostrelcloud.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE container-registry)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs keep their debug information until CPack moves it into the -dbgsym
# packages and strips them; CPACK_STRIP_FILES would strip it away before.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
# CPack writes its packages uncompressed; dpkg-deb compresses them once when it builds
# them again (CR_PACKAGE_COMPRESSION: xz, gzip, zstd or none).
set(CPACK_DEBIAN_COMPRESSION_TYPE none)
set(CR_PACKAGE_COMPRESSION xz)
# CPack's packages are mended and built again by dpkg-deb (see that script).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/PackageFinish.cmake)
# Reproducible dates: CPack and dpkg-deb read SOURCE_DATE_EPOCH in CPack's process.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${CR_SOURCE_DATE_EPOCH})\nendif()\n")

# The plug-in: dpkg-shlibdeps adds the linked libraries to the dlopen ones. It needs
# neither the HTTP server library nor OpenSSL, which only the sandbox links.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME container-registry)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "${CR_DLOPEN_DEPENDS}")
# HTTPS needs the system's trust store; login and kvx-archive-load run docker.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SUGGESTS "docker.io | docker-ce, container-registry-sandbox")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "Container registry plug-in for the Ostrel Cloud command line
The container-registry plug-in (ostrelcloud cr) manages namespaces, images,
vulnerability reports and exemptions, registry tokens, quotas and plans, remote
builds and archive imports of the Ostrel Cloud container registry.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME container-registry-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
# The sandbox serves images through Debian's registry server when it is there.
set(CPACK_DEBIAN_SANDBOX_PACKAGE_RECOMMENDS "docker-registry")
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SUGGESTS "container-registry, curl")
set(CPACK_DEBIAN_SANDBOX_DESCRIPTION
    "Local emulator of the Ostrel Cloud container registry services
cr-sandbox plays the registry API, the scanning service, the identity service,
the regions document and a ChartMuseum on 127.0.0.1, seeded from a fixture, so
that the container-registry plug-in can be tried and scripts that use it can be
tested offline. Its admin interface shows the requests received and injects
faults.")
include(CPack)
