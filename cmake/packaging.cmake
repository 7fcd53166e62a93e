# What `cmake --install` puts where, and the Debian package CPack makes of
# it (`cpack -G DEB` in the build directory). Paths follow the GNU layout
# under the prefix: bin/, share/man/man1/,
# share/bash-completion/completions/, share/doc/planestore/, and the
# systemd units in lib/systemd/system/.
include(GNUInstallDirs)

install(TARGETS planestore planestore-scrub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A release install carries no symbols (the build tree keeps them).
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_STRIP)
  foreach(program planestore planestore-scrub)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")")
  endforeach()
endif()

# Manual pages go in compressed, as Debian's policy has them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_pages planestore.1 planestore-scrub.1)
set(man_outputs)
foreach(page ${man_pages})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES completions/planestore completions/planestore-scrub
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The timer and service that scrub a slice of a volume weekly, templates
# (the instance is the configuration's escaped path) that nothing enables.
install(FILES packaging/systemd/planestore-scrub@.service packaging/systemd/planestore-scrub@.timer
        DESTINATION lib/systemd/system)
# The record layout goes beside the README: the manual page points at it.
install(FILES README.md examples/volume.cfg packaging/copyright src/format/record_format.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `make uninstall` removes what the last install put in place.
add_custom_target(uninstall
  COMMAND sh -c "test -f install_manifest.txt && xargs -r rm -fv < install_manifest.txt"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "removing the files listed in install_manifest.txt"
  VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME planestore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "planestore developers")
set(CPACK_PACKAGE_CONTACT "planestore developers <planestore@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps files safe across many disks")
# CPack puts the summary on the first line; these are the lines after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "planestore stores files in a volume of eight data stripe files and one to\n"
  "three parity stripe files, each of which may sit on its own disk. Every\n"
  "file is spread over the data stripes bit by bit, protected by up to three\n"
  "GF(2^8) parity rows, by a binary BCH code that corrects scattered bit\n"
  "errors, and by a SHA-256 digest that proves what is handed back.\n"
  "planestore-scrub checks every byte of a volume and repairs it in place.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completions in share/bash-completion/completions/ are loaded by it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
