# varn_install_server_program(TARGET): installs a server program into VARN_INSTALL_SERVER_BINDIR,
# where the library runs it, with a run path to the installed libraries: relative to the
# program, so a staged install (DESTDIR) finds them as well as the final one.
function(varn_install_server_program target)
    varn_full_install_dir(bindir "${VARN_INSTALL_SERVER_BINDIR}")
    file(RELATIVE_PATH to_libdir "${bindir}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
    install(TARGETS ${target} RUNTIME DESTINATION ${VARN_INSTALL_SERVER_BINDIR})
endfunction()
