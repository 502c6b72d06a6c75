# Debian packages from the same build (scripts/package.sh): "torvale" with the library,
# the CLI, the package mailer, the schema and the systemd units, and "torvale-dev" with
# the headers, the pkg-config file and the CMake package. Depends of torvale come from
# the shared libraries it links (dpkg-shlibdeps), not from a list written here.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvale)
set(CPACK_PACKAGE_VENDOR "Torvale")
set(CPACK_PACKAGE_CONTACT "Torvale developers <developers@torvale.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager back end for network storage servers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime package dev)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/torvale")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_TORVALE_PACKAGE_NAME torvale)
set(CPACK_DEBIAN_TORVALE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TORVALE_DESCRIPTION
    "The library keeps the state of a multi-user download manager in PostgreSQL,
signals its download daemon through shared memory, follows RSS feeds and
offers the host utilities a download needs. The torvale command is its
operator's face and the RSS updater, run every 15 minutes by a systemd timer.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The console's PAM service is the administrator's to edit: an upgrade keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/pam.d/torvale\n")
set(CPACK_DEBIAN_TORVALE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/scripts/debian/postinst ${CMAKE_SOURCE_DIR}/scripts/debian/prerm
    ${CMAKE_SOURCE_DIR}/scripts/debian/postrm ${CMAKE_BINARY_DIR}/debian/triggers
    ${CMAKE_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_TORVALE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TORVALE-DEV_PACKAGE_NAME torvale-dev)
set(CPACK_DEBIAN_TORVALE-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TORVALE-DEV_PACKAGE_DEPENDS
    "torvale (= ${PROJECT_VERSION}-1), libjsoncpp-dev, libpq-dev")
set(CPACK_DEBIAN_TORVALE-DEV_PACKAGE_DESCRIPTION_SUMMARY
    "download manager back end for network storage servers (development files)")
set(CPACK_DEBIAN_TORVALE-DEV_DESCRIPTION
    "Headers, the pkg-config file and the CMake package of libtorvale, the back
end of a multi-user download manager.")
set(CPACK_DEBIAN_TORVALE-DEV_PACKAGE_ARCHITECTURE amd64)

# Debian's copyright file and changelog for each package (the changelog compressed as
# policy asks: gzip -9n, so that the package is reproducible).
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/scripts/debian/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/scripts/debian/torvale.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/torvale.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/torvale.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
foreach(package torvale torvale-dev)
  set(component runtime)
  if(package STREQUAL torvale-dev)
    set(component dev)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/scripts/debian/copyright
                ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The library is registered with the dynamic linker on install and removal.
file(WRITE ${CMAKE_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")

include(CPack)
cpack_add_component_group(torvale)
cpack_add_component_group(torvale-dev)
cpack_add_component(runtime GROUP torvale)
cpack_add_component(package GROUP torvale)
cpack_add_component(dev GROUP torvale-dev)
