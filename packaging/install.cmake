# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install` lays out, and the Debian package CPack makes of it
# (scripts/package). Only the two programs ship; the tools and tests do not.
include(GNUInstallDirs)

install(TARGETS dovrin-rec dovrin-cam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Compressed as Debian wants them (Policy 12.3, 12.7): gzip -9, no timestamp,
# so that the same sources give the same package.
function(dovrin_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9 -n -c ${source} > ${output} DEPENDS ${source} VERBATIM)
endfunction()

# Debian wants its own copyright file and a changelog in the doc folder
# (Policy 12.5, 12.7).
file(STRINGS packaging/debian/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^dovrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${top}': add an entry for ${PROJECT_VERSION}")
endif()
set(packaged ${CMAKE_CURRENT_BINARY_DIR}/packaged)
dovrin_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${packaged}/changelog.gz)
install(FILES packaging/debian/copyright ${packaged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(pages)
foreach(program dovrin-rec dovrin-cam)
  configure_file(packaging/man/${program}.1.in ${packaged}/${program}.1 @ONLY)
  dovrin_gzip(${packaged}/${program}.1 ${packaged}/${program}.1.gz)
  list(APPEND pages ${packaged}/${program}.1.gz)
endforeach()
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
add_custom_target(dovrin_packaged_docs ALL DEPENDS ${packaged}/changelog.gz ${pages})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen recorder and camera reader for desktop host applications")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Two command-line programs that a desktop application starts as child
processes. dovrin-rec lists displays and windows and records a display, a
rectangle or a window into an MP4 file (H.264, constant frame rate) through
X11 or the Wayland ScreenCast portal, reporting JSON events on standard
output. dovrin-cam lists cameras (PipeWire or V4L2) and streams one camera's
frames as BGRA records on standard output.")
set(DOVRIN_PACKAGE_MAINTAINER "dovrin maintainers <maintainers@dovrin.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DOVRIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the programs link, as dpkg-shlibdeps reads
# them off the binaries; nothing is listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire, xdg-desktop-portal")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
