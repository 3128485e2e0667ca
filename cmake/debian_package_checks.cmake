# Read by CPack, for the Debian package only, twice: before it makes the
# package (CPACK_PROJECT_CONFIG_FILE) and on the package it made
# (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES set). CPack itself would
# make a package without Depends when dpkg-shlibdeps is missing or finds
# nothing, and such a package installs on a system without the program's
# libraries and cannot start there.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(what_to_do "scripts/setup.sh package installs what it needs (file and dpkg-dev)")

if(NOT DEFINED CPACK_PACKAGE_FILES)
  set(missing)
  foreach(tool file dpkg-shlibdeps)
    find_program(tool_path_${tool} ${tool})
    if(NOT tool_path_${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "The Debian package needs ${missing}, for its Depends: ${what_to_do}.")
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
