# Install-time step (install(SCRIPT)): the sample environment file and the systemd unit, with the
# paths of the prefix being installed to. A /usr prefix keeps its settings in /etc, as Debian's
# packages do; any other prefix keeps them in <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_conf_dir "/etc/mirabelt")
else()
  set(_conf_dir "${CMAKE_INSTALL_PREFIX}/etc/mirabelt")
endif()
set(MIRABELT_BIN_DIR "${CMAKE_INSTALL_PREFIX}/${MIRABELT_INSTALL_BINDIR}")
set(MIRABELT_CONF_DIR "${_conf_dir}")
set(MIRABELT_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${MIRABELT_INSTALL_DOCDIR}")

set(_unit_dir "${CMAKE_INSTALL_PREFIX}/${MIRABELT_INSTALL_LIBDIR}/systemd/system")
# Staged in the build folder: install scripts run in the caller's working directory.
set(_staged "${MIRABELT_STAGING_DIR}/mirabelt.service")
configure_file("${MIRABELT_SOURCE_DIR}/deploy/mirabelt.service.in" "${_staged}" @ONLY)
file(INSTALL "${_staged}" DESTINATION "${_unit_dir}")
# The environment file holds the SMTP password: readable by its owner only. The sample is written
# every time; the file the unit reads only when it is missing, so an edited one is kept.
set(_sample "${MIRABELT_SOURCE_DIR}/deploy/mirabelt.env.example")
file(INSTALL "${_sample}" DESTINATION "${_conf_dir}" PERMISSIONS OWNER_READ OWNER_WRITE)
if(EXISTS "$ENV{DESTDIR}${_conf_dir}/mirabelt.env")
  message(STATUS "Kept: $ENV{DESTDIR}${_conf_dir}/mirabelt.env")
else()
  file(INSTALL "${_sample}" DESTINATION "${_conf_dir}" RENAME mirabelt.env
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
