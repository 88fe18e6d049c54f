# What `cmake --install` puts under the prefix for developers of other hosts:
# the shared library, the public headers, a CMake package
# (find_package(lmvoddownload) gives the target lmvoddownload::lmvoddownload)
# and a pkg-config file (lmvoddownload.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS lmvoddownload EXPORT lmvoddownloadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lmvod DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(LMVOD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lmvoddownload)
install(EXPORT lmvoddownloadTargets NAMESPACE lmvoddownload:: DESTINATION ${LMVOD_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lmvoddownloadConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lmvoddownloadConfig.cmake INSTALL_DESTINATION ${LMVOD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lmvoddownloadConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lmvoddownloadConfig.cmake
  ${PROJECT_BINARY_DIR}/lmvoddownloadConfigVersion.cmake DESTINATION ${LMVOD_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the tree may move.
file(RELATIVE_PATH LMVOD_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/lmvoddownload.pc.in ${PROJECT_BINARY_DIR}/lmvoddownload.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lmvoddownload.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
