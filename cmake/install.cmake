# Installation: the three libraries with their soname links, the headers under
# include/varnftp/, the varnftp command and its man page, a pkg-config file and a CMake
# package giving varnftp::varnftp.
include(CMakePackageConfigHelpers)

install(TARGETS varncore varnsdk varnftp EXPORT varnftpTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/varnftp.h platform/varncore.h platform/varnsdk.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnftp)
install(TARGETS varnftp-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/varnftp.1)
    install(FILES docs/varnftp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(EXPORT varnftpTargets NAMESPACE varnftp::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnftp)
configure_package_config_file(cmake/varnftpConfig.cmake.in
    ${PROJECT_BINARY_DIR}/varnftpConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnftp)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnftpConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnftpConfig.cmake
    ${PROJECT_BINARY_DIR}/varnftpConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnftp)

configure_file(cmake/varnftp.pc.in ${PROJECT_BINARY_DIR}/varnftp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnftp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
