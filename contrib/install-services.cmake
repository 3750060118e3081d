# Install-time half of contrib/CMakeLists.txt: writes the service files with the daemon's
# installed path in place of the path they carry in the tree.
if(IS_ABSOLUTE "${TALLYD_SBINDIR}")
  set(daemon "${TALLYD_SBINDIR}/tallyd")
else()
  set(daemon "${CMAKE_INSTALL_PREFIX}/${TALLYD_SBINDIR}/tallyd")
endif()

function(install_service src tree_path dir)
  file(READ "${TALLYD_CONTRIB}/${src}" text)
  string(REPLACE "${tree_path}" "${daemon}" text "${text}")
  get_filename_component(name "${src}" NAME)
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  message(STATUS "Installing: ${dest}/${name}")
  file(MAKE_DIRECTORY "${dest}")
  file(WRITE "${dest}/${name}" "${text}")
  file(CHMOD "${dest}/${name}" FILE_PERMISSIONS ${ARGN})
endfunction()

set(rw OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(rwx ${rw} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
install_service(systemd/tallyd.service /usr/sbin/tallyd ${TALLYD_DOCDIR}/systemd ${rw})
# The rc.d script is documentation only: tallyd builds and is tested on Linux alone.
install_service(freebsd/rc.d/tallyd /usr/local/sbin/tallyd ${TALLYD_DOCDIR}/freebsd/rc.d ${rwx})
install_service(systemd/tallyd.service /usr/sbin/tallyd lib/systemd/system ${rw})
install_service(systemd/tallyd@.service /usr/sbin/tallyd lib/systemd/system ${rw})
