# Installation: the three libraries with their soname links, the headers under
# include/varnftp/, the varnftp command with its man page and bash completion, a pkg-config
# file and a CMake package giving varnftp::varnftp; and the servers' programs and service
# control scripts, below the prefix like the rest (see VARN_INSTALL_* in CMakeLists.txt).
include(CMakePackageConfigHelpers)

# Installed libraries find each other beside themselves, and the command finds them from the
# binary directory, so an install under any prefix works without LD_LIBRARY_PATH.
set_target_properties(varnsdk varnftp PROPERTIES INSTALL_RPATH "$ORIGIN")
file(RELATIVE_PATH VARN_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(varnftp-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${VARN_BIN_TO_LIB}")

install(TARGETS varncore varnsdk varnftp EXPORT varnftpTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/varnftp.h platform/varncore.h platform/varnsdk.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnftp)
install(TARGETS varnftp-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/cli/varnftp.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnftp)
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

# The way up from <libdir>/pkgconfig to the prefix, whatever prefix the install is given.
file(RELATIVE_PATH VARN_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/varnftp.pc.in ${PROJECT_BINARY_DIR}/varnftp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnftp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The servers' programs (servers/*/, installed with varn_install_server_program) and the
# control scripts of servers/init.d/.
install(DIRECTORY servers/init.d/ DESTINATION ${VARN_INSTALL_INITDIR}
    USE_SOURCE_PERMISSIONS)
