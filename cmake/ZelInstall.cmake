# What `cmake --install` lays out, and the Debian package CPack builds from it:
#   bin/cryptodisk, sbin/cryptodiskd                programs
#   lib/cryptodisk/                                  the module, the host, the platform layer,
#                                                    the stand-in system libraries, the older-format module
#   share/man/man1/cryptodisk.1.gz, man8/cryptodiskd.8.gz  manual pages
#   share/bash-completion/completions/cryptodisk     completion
#   lib/systemd/system/cryptodiskd.{service,socket}  the daemon as a socket-activated service
# The program targets install themselves (tools/); the shared objects are
# listed here, since the programs load most of them by name at run time.
install(TARGETS zel_host zel_platform zel_crypto_disk zel_crypt32 zel_advapi32 zel_fmifs zel_legacy_module
  LIBRARY DESTINATION ${ZEL_INSTALL_PRIVATE_LIBDIR})

set(CPACK_PACKAGE_NAME cryptodisk)
set(CPACK_PACKAGE_VENDOR "crypto disk facade")
set(CPACK_PACKAGE_CONTACT "crypto disk maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypted container files mounted as volumes")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Creates encrypted container files (crypto disks), mounts their volumes with NTFS, changes their\n"
  "passwords, renames, converts disks of the older format and deletes them. The cryptodisk command\n"
  "works on its own or through the cryptodiskd daemon, which serves every local user in their own\n"
  "identity.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, ntfs-3g")
# The service manager learns of the units on install; removal stops the daemon
# first; an upgrade leaves a running daemon (and its volumes) alone.
set(zel_maintainer_scripts postinst prerm postrm)
list(TRANSFORM zel_maintainer_scripts PREPEND ${CMAKE_SOURCE_DIR}/tools/cryptodiskd/debian/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zel_maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A distribution ships its programs without their debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
