# Installation and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX
#     PREFIX/bin                       the programs of VK_PROGRAMS
#     PREFIX/share/man/man1            their man pages (VK_MAN_PAGES), gzip -9n
#     PREFIX/share/doc/vexal-korvane   README.md, formats.md, NEWS.md, copyright
#                                      and changelog.gz; rules/ the example
#                                      rules files of the report
#   cpack -G DEB (in BUILD)            vexal-korvane_VERSION_ARCH.deb, the same
#                                      tree under /usr, binaries stripped
#
# Each man page docs/NAME.SECTION is a template: "@VK_VERSION@" and
# "@VK_RELEASE_DATE@" (in its .TH line) become the version and its date from
# NEWS.md, in BUILD/man/NAME.SECTION, which is then compressed.

include(GNUInstallDirs)
find_program(VK_GZIP gzip REQUIRED)

# Directories the install creates are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VK_MAINTAINER "vexal-korvane developers <vexal-korvane@example.invalid>")

# ---- Man pages --------------------------------------------------------------
set(_vk_man_outputs "")
foreach(page IN LISTS VK_MAN_PAGES)
  if(NOT page MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "man page ${page}: the name must end in the section, as in NAME.1")
  endif()
  set(_section ${CMAKE_MATCH_1})
  configure_file(${CMAKE_SOURCE_DIR}/docs/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${VK_GZIP} -9n -c ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    COMMENT "Compressing the man page ${page}"
    VERBATIM)
  list(APPEND _vk_man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# ---- Changelog --------------------------------------------------------------
# A native Debian package carries its changelog as changelog.gz in the Debian
# format; this one has an entry per release of NEWS.md, which holds the text.
set(_vk_changelog "")
foreach(rel IN LISTS VK_RELEASES)
  string(REPLACE "|" ";" rel "${rel}")
  list(GET rel 0 _version)
  list(GET rel 1 _date)
  vk_rfc2822_day(${_date} _day)
  string(APPEND _vk_changelog
    "vexal-korvane (${_version}) unstable; urgency=medium\n\n"
    "  * Release ${_version}; NEWS.md beside this file describes it.\n\n"
    " -- ${VK_MAINTAINER}  ${_day} 12:00:00 +0000\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" _vk_changelog "${_vk_changelog}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog CONTENT "${_vk_changelog}" @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${VK_GZIP} -9n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(vk_docs ALL DEPENDS ${_vk_man_outputs} ${CMAKE_BINARY_DIR}/doc/changelog.gz)

# ---- Programs and documents -------------------------------------------------
install(TARGETS ${VK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/docs/formats.md
  ${CMAKE_SOURCE_DIR}/NEWS.md
  ${CMAKE_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Example rules for the report's --rules, tested by tests/test_report_rules.py
# and tests/test_package_rules.py.
install(FILES
  ${CMAKE_SOURCE_DIR}/packaging/rules/dpkg-install.rules
  ${CMAKE_SOURCE_DIR}/packaging/rules/build-confined.rules
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/rules)

# ---- Debian package (cpack -G DEB) ------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexal-korvane)
set(CPACK_PACKAGE_VERSION ${VK_VERSION})
set(CPACK_PACKAGE_VENDOR "vexal-korvane developers")
set(CPACK_PACKAGE_CONTACT "${VK_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/staging_permissions.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "record a directory tree before and after an activity, archive the changes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
vexal-korvane runs twice around an activity that changes files, such as an
install script, a build or a job that is not trusted. The begin phase walks
a directory tree and writes one JSON record per path (type, size,
modification time, mode, owner, link target, optionally a SHA-256 digest)
into a gzip-compressed manifest. The end phase walks the tree again,
classifies every path as added, modified, unchanged or deleted, and copies
the added and modified files and symbolic links into a tar.gz archive. Each
run prints one summary line with the digest of every file it wrote.

The tool guards itself with an entry limit, archive byte budgets and a
deadline, never follows symbolic links or leaves the root's file system,
and treats the tree and the begin manifest as hostile input.

vexal-korvane-report lists, from the two manifests of a run, every added,
deleted and modified path by the end phase's own rule, and paths whose mode
or owners alone changed, as text, JSON lines or a table per directory.
]=])
include(CPack)
