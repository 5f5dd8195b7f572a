# pkg-config. Installed under /usr, pmd5.pc names /usr, whose folders
# pkg-config leaves out of the flags as the system's own; anywhere else it
# finds the prefix from its own folder, so that the paths are right wherever
# the tree is installed (--prefix) or moved. PKG_CONFIG_SYSROOT_DIR works
# with both. The static library needs nothing beyond the C library, so there
# is no Libs.private.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "pmd5.pc needs CMAKE_INSTALL_LIBDIR and "
                      "CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH pmd5_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "(.)/$" "\\1" pmd5_pc_prefix "${pmd5_pc_prefix}")
set(pmd5_pc_prefix "\${pcfiledir}/${pmd5_pc_prefix}")
configure_file(cmake/pmd5.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/pmd5.pc @ONLY)
set(pmd5_pc_prefix /usr)
configure_file(cmake/pmd5.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/usr/pmd5.pc
               @ONLY)
# The prefix is known only when installing: cmake --install --prefix may
# change it, and CPack installs under /usr.
install(CODE "set(pmd5_pc_built \"${PROJECT_BINARY_DIR}/pkgconfig\")
set(pmd5_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")" COMPONENT dev)
install(CODE [[
  set(pmd5_pc "${pmd5_pc_built}/pmd5.pc")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(pmd5_pc "${pmd5_pc_built}/usr/pmd5.pc")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${pmd5_pc_libdir}/pkgconfig"
       TYPE FILE FILES "${pmd5_pc}")
]] COMPONENT dev)
