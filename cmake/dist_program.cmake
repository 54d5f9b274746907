# varn_install_dist_program(TARGET): installs a platform program into VARN_INSTALL_DIST_BINDIR,
# where the library runs it, with a run path to the installed libraries: relative to the
# program, so a staged install (DESTDIR) finds them as well as the final one.
function(varn_install_dist_program target)
    file(RELATIVE_PATH to_libdir "${VARN_INSTALL_DIST_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
    install(TARGETS ${target} RUNTIME DESTINATION ${VARN_INSTALL_DIST_BINDIR})
endfunction()
