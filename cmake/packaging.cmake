# What `cmake --install` puts where, in two components: runtime (the program,
# with its copyright, changelog and README) and man (the manual), and the
# packages that CPack makes of them: a .deb on Linux (cpack -G DEB), a zip of
# the Windows program (cpack -G ZIP in the MinGW build).
include(GNUInstallDirs)

set(PLINKOTONE_PACKAGE_MAINTAINER "The Plinkotone developers <plinkotone@example.org>"
    CACHE STRING "Maintainer of the packages, as Debian writes it: Name <address>")

set(doc_dir ${PROJECT_BINARY_DIR}/doc)
set(doc_tool ${CMAKE_COMMAND} -DNAME=${PROJECT_NAME} "-DMAINTAINER=${PLINKOTONE_PACKAGE_MAINTAINER}")
set(doc_script ${PROJECT_SOURCE_DIR}/cmake/doc_file.cmake)
# The manual page is made with its version in the build folder alone (the
# program points a source tree's user to it there).
configure_file(doc/plinkotone.1.in ${doc_dir}/plinkotone.1 @ONLY)

# doc_file(OUTPUT MODE INPUT): one generated document, made by doc_file.cmake.
set(doc_outputs)
function(doc_file output mode input)
  add_custom_command(OUTPUT ${doc_dir}/${output}
                     COMMAND ${doc_tool} -DMODE=${mode} -DIN=${input} -DOUT=${doc_dir}/${output}
                             -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -P ${doc_script}
                     DEPENDS ${input} ${doc_script} ${PROJECT_SOURCE_DIR}/LICENSE VERBATIM)
  set(doc_outputs ${doc_outputs} ${doc_dir}/${output} PARENT_SCOPE)
endfunction()

if(WIN32)
  # One folder: the program beside its documents, with Windows' line ends;
  # its README is written for Windows users, not the source's.
  install(TARGETS plinkotone RUNTIME DESTINATION . COMPONENT runtime)
  doc_file(README.txt crlf ${PROJECT_SOURCE_DIR}/doc/README-windows.txt)
  doc_file(LICENSE.txt crlf ${PROJECT_SOURCE_DIR}/LICENSE)
  doc_file(CHANGELOG.txt crlf ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  install(FILES ${doc_dir}/README.txt ${doc_dir}/LICENSE.txt ${doc_dir}/CHANGELOG.txt DESTINATION . COMPONENT runtime)
  # The manual of the Windows program (the mapper, devices, cmd and
  # PowerShell), not the Linux page.
  configure_file(doc/plinkotone-windows.txt.in ${doc_dir}/plinkotone-windows.txt @ONLY)
  doc_file(plinkotone.txt crlf ${doc_dir}/plinkotone-windows.txt)
  install(FILES ${doc_dir}/plinkotone.txt DESTINATION . COMPONENT man)
  set(CPACK_GENERATOR ZIP)
else()
  # As Debian wants them: compressed without a time stamp, the copyright file
  # in Debian's machine-readable format, the changelog in Debian's.
  install(TARGETS plinkotone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  doc_file(copyright copyright ${PROJECT_SOURCE_DIR}/doc/copyright.in)
  doc_file(changelog debian-changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  doc_file(changelog.gz gzip ${doc_dir}/changelog)
  doc_file(README.md.gz gzip ${PROJECT_SOURCE_DIR}/README.md)
  doc_file(plinkotone.1.gz gzip ${doc_dir}/plinkotone.1)
  install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz ${doc_dir}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  install(FILES ${doc_dir}/plinkotone.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man)
  set(CPACK_GENERATOR DEB)
endif()
add_custom_target(plinkotone_docs ALL DEPENDS ${doc_outputs})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The Plinkotone developers")
set(CPACK_PACKAGE_CONTACT "${PLINKOTONE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play a short tune written as a note string")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)  # the description quotes a note string
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# One .deb of the components named here, whatever else may be installed.
set(CPACK_COMPONENTS_ALL runtime man)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Depends from dpkg-shlibdeps or no package at all.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian_package_checks.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_package_checks.cmake)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "timgm6mb-soundfont | fluid-soundfont-gm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Plinkotone plays a short tune written on its command line as a string of
notes and chords (\"F#2G 2C 3\"), or a built-in 26-note riff, on the ALSA
sequencer, a JACK MIDI port or its own FluidSynth synthesizer with a General
MIDI SoundFont. It can also write the tune to a Standard MIDI File, render it
to a WAV, FLAC or Ogg Vorbis file, draw it as an SVG piano roll, or list its
MIDI messages as text or CSV.")

include(CPack)
