# Install layout, the version every program reports, and the Debian package
# (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# polvek_version.h defines POLVEK_VERSION, the project version as a string, so
# that each program's --version comes from project() and nowhere else.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/include/polvek_version.h
     CONTENT "#pragma once\n#define POLVEK_VERSION \"@PROJECT_VERSION@\"\n" @ONLY)
include_directories(${PROJECT_BINARY_DIR}/include)

# The programs the package carries, each with a manual page made from its
# --help. A name whose target is not defined is skipped, so a program can be
# listed before it exists.
set(POLVEK_PROGRAMS polvek polvek-sim polvek-read)

# polvek-read's systemd unit, under the install prefix: systemd looks in
# lib/systemd/system under /usr and /usr/local alike.
set(POLVEK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")

# The AppStream component id; the metainfo file is named after it. The domain
# is a placeholder until the project has a site of its own.
set(POLVEK_APP_ID example.polvek.Polvek)
set(POLVEK_HOMEPAGE "https://polvek.example" CACHE STRING
    "Project site: the package's Homepage, and the base of the screenshot's address in the metainfo")
set(POLVEK_MAINTAINER "Polvek maintainers <maintainers@polvek.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME polvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${POLVEK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reads KR-family measuring instruments on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "Polvek connects a PC to digital measuring instruments of the KR family
(current meters, voltmeters, power meters and the multi-parameter meter)
on a serial line, one instrument or several at their own bus addresses.

polvek, the window, polls each instrument five times a second and lists
them in a table with each one's reading, state and rate; it shows the
readings of the one picked with units and its status register. It scans
the whole bus for instruments, opens a dropped-out adapter again by itself,
records the readings to CSV (one file, or a new one each day or hour),
plots them, keeps statistics and checks the readings against limits, shows
every frame on the line in a bus monitor, publishes the readings to an MQTT
broker, switches ranges and AC/DC mode, sets the bus address, calibrates an
instrument and records its raw ADC codes. A simulated bench of three
instruments is built in. Its interface is in Russian.

polvek-read reads the instruments without a window, for scripts, test
stations and benches: CSV on standard output or in files, MQTT publishing,
limits with a pass/fail exit status, statistics as JSON, a search of the
bus, the list of serial ports. It runs as a systemd service, one instance
per bench (polvek-read@.service), reconnecting a lost line by itself.

polvek-sim serves simulated instruments on a pseudo-terminal, so the
programs can be tried without hardware.")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${POLVEK_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what shlibdeps finds: the windowing plugins and the MQTT client
# library are loaded at run time, not linked, and libqt6gui6 only recommends
# the plugins; Qt's Russian texts are data.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libmosquitto1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")

include(CPack)
