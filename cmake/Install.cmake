# What `cmake --install` puts in place for applications and desktops:
#   lib/libtelhid.so*            (installed by lib/manager, SONAME links included)
#   include/telhid.h, telhid_version.h  (installed by lib/manager)
#   bin/telsnd                   (installed by telsnd/)
#   bin/telhid-monitor
#   lib/pkgconfig/telhid.pc      pkg-config, relocatable
#   lib/cmake/telhid/            find_package(telhid) -> telhid::telhid, relocatable
#   lib/udev/rules.d/70-telhid.rules   device access for the user at the seat
#   bin/telrec                   (installed by telrec/)
#   lib/systemd/user/telsnd@.service   telsnd as a user service, port as instance
#   lib/systemd/user/telrec.service    telrec as the desktop user's service
#   share/man/man1, man3         telhid-monitor(1), telsnd(1), telrec(1), telhid(3)
#   share/doc/telhid/            the documentation and examples/ (the C one
#                                builds against this install with CMake)
# The package files locate the library relative to themselves, so an install
# moved with `cmake --install --prefix` or DESTDIR keeps working.
# Every version in them is project(VERSION).

include(CMakePackageConfigHelpers)

set(TELHID_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rules go (relative: below the install prefix; udev reads /usr/lib and /usr/local/lib)")

install(TARGETS telhid-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/dist/70-telhid.rules DESTINATION ${TELHID_UDEV_RULES_DIR})

set(TELHID_SYSTEMD_USER_DIR "lib/systemd/user" CACHE STRING
  "Where the systemd user unit goes (relative: below the install prefix)")
# The unit names telsnd where it is installed, also with `--install --prefix`.
# Each prefix gets its unit made in a folder of its own: installs of one build
# tree into different prefixes may run at the same time.
if(IS_ABSOLUTE "${TELHID_SYSTEMD_USER_DIR}")
  set(_telhid_unit_dest "${TELHID_SYSTEMD_USER_DIR}")
else()
  set(_telhid_unit_dest "\${CMAKE_INSTALL_PREFIX}/${TELHID_SYSTEMD_USER_DIR}")
endif()
install(CODE "
  set(TELSND_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/telsnd\")
  string(MD5 _telhid_unit_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_telhid_unit_dir \"${PROJECT_BINARY_DIR}/package/unit-\${_telhid_unit_key}\")
  set(TELREC_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/telrec\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/telsnd@.service.in\" \"\${_telhid_unit_dir}/telsnd@.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/telrec.service.in\" \"\${_telhid_unit_dir}/telrec.service\" @ONLY)
  file(INSTALL DESTINATION \"${_telhid_unit_dest}\" TYPE FILE FILES \"\${_telhid_unit_dir}/telsnd@.service\"
    \"\${_telhid_unit_dir}/telrec.service\")
  file(REMOVE_RECURSE \"\${_telhid_unit_dir}\")")

# The manual pages carry the package version.
foreach(_telhid_man telhid-monitor.1 telsnd.1 telrec.1 telhid.3)
  configure_file(${PROJECT_SOURCE_DIR}/dist/man/${_telhid_man}.in ${PROJECT_BINARY_DIR}/man/${_telhid_man} @ONLY)
  string(REGEX MATCH "[0-9]+$" _telhid_section "${_telhid_man}")
  install(FILES ${PROJECT_BINARY_DIR}/man/${_telhid_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_telhid_section})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/call_logger.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/call_logger.py ${PROJECT_SOURCE_DIR}/examples/record_call.py
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(WARNING "telhid.pc and the CMake package need a relative CMAKE_INSTALL_LIBDIR and "
                  "CMAKE_INSTALL_INCLUDEDIR; they are not installed")
  return()
endif()

set(_telhid_pkg ${PROJECT_BINARY_DIR}/package)
set(_telhid_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/telhid)

# pkg-config: paths from the file's folder back to the prefix.
file(RELATIVE_PATH TELHID_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" TELHID_PC_TO_PREFIX "${TELHID_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/dist/telhid.pc.in ${_telhid_pkg}/telhid.pc @ONLY)
install(FILES ${_telhid_pkg}/telhid.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: the export set of lib/manager is the whole of it (the
# library has no dependency an application links), so the exported targets
# file is the package's configuration file. SameMajorVersion:
# find_package(telhid 1.1) accepts any 1.x from 1.1 on, and a 32-bit build
# never takes the 64-bit library.
install(EXPORT telhid NAMESPACE telhid:: FILE telhidConfig.cmake DESTINATION ${_telhid_cmake_dir})
write_basic_package_version_file(${_telhid_pkg}/telhidConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_telhid_pkg}/telhidConfigVersion.cmake DESTINATION ${_telhid_cmake_dir})
