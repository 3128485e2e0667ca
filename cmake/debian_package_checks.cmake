# Read by CPack, for the Debian package only, twice: before it makes the
# package (CPACK_PROJECT_CONFIG_FILE) and on the package it made
# (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES set). CPack itself would
# make a package without Depends when dpkg-shlibdeps is missing or finds
# nothing, and such a package installs on a system without the program's
# libraries and cannot start there.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(what_to_do "scripts/setup.sh package installs them")

if(NOT DEFINED CPACK_PACKAGE_FILES)
  set(missing)
  foreach(tool file:file dpkg-shlibdeps:dpkg-dev)
    string(REPLACE ":" ";" tool "${tool}")
    list(GET tool 0 program)
    list(GET tool 1 package)
    find_program(tool_path_${program} ${program})
    if(NOT tool_path_${program})
      list(APPEND missing "${program} (package ${package})")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "No Debian package without its Depends, and ${missing} is missing: ${what_to_do}.")
  endif()
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb --field "${package}" Depends OUTPUT_VARIABLE depends
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT depends MATCHES "libc6")
    file(REMOVE "${package}")
    message(FATAL_ERROR "The Debian package came out without the libraries it needs in its Depends "
                        "('${depends}'), so it was not kept: dpkg-shlibdeps found none of them; ${what_to_do}.")
  endif()
endforeach()
