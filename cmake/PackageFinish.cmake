# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): each package
# is unpacked, mended where CPack's own output falls short, and built again with dpkg-deb.
#
# - Installed-Size: CPack counts the programs before they are stripped; it becomes the
#   size of the files as installed (each file's KiB rounded up, one per folder or link, as
#   dpkg-gencontrol counts).
# - The -dbgsym packages: CPack lists their files in md5sums under the absolute path of its
#   staging folder; the sums are made again from the package's own paths. Their
#   /usr/share/doc/<name>-dbgsym leads to the documents (copyright, changelog) of the
#   package they belong to, on which they depend.
#
# Every file is dated SOURCE_DATE_EPOCH (set by CPackProjectConfig.cmake), which dpkg-deb
# also gives the archive members; root owns every file.
find_program(CR_DPKG_DEB dpkg-deb REQUIRED)
set(compression "${CR_PACKAGE_COMPRESSION}")
if(NOT compression)
  set(compression xz)
endif()
set(packages "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  file(GLOB found "${dir}/*.deb" "${dir}/*.ddeb")
  list(APPEND packages ${found})
endforeach()
list(REMOVE_DUPLICATES packages)

foreach(package IN LISTS packages)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${CR_DPKG_DEB} -R "${package}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package} failed")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" unused "${control}")
  set(name "${CMAKE_MATCH_2}")

  if(name MATCHES "^(.+)-dbgsym$")
    set(owner "${CMAKE_MATCH_1}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${name}" SYMBOLIC)
    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT debug_files)
    set(sums "")
    foreach(f IN LISTS debug_files)
      if(NOT IS_SYMLINK "${tree}/${f}")
        file(MD5 "${tree}/${f}" sum)
        string(APPEND sums "${sum}  ${f}\n")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  endif()

  # Installed-Size as dpkg-gencontrol counts it.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 0)
  foreach(f IN LISTS entries)
    if(f MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${tree}/${f}" OR IS_DIRECTORY "${tree}/${f}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${f}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  # Every file dated at the release, whenever and wherever it was made.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND find "${tree}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot date the files of ${package}")
    endif()
  endif()
  file(REMOVE "${package}")
  execute_process(COMMAND ${CR_DPKG_DEB} --root-owner-group -Z${compression} -b "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${package} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
