# The install layout and the Debian package.
#
#   cmake --install <build>              binary, token command, quillmarctl, options template, systemd unit,
#                                        examples, man page and the extension stand-in
#   cd <build> && cpack -G DEB           the same as a .deb (scripts/build-deb configures a build
#                                        whose build settings match the installed paths)
include(GNUInstallDirs)

set(QM_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

# The daemon reads its options template from a path fixed at build time: a package is only
# right when that path is where the template gets installed.
set(QM_TEMPLATE_DEST ${CMAKE_INSTALL_DATADIR}/quillmar)
if(NOT QuillmarPgOptionsPath STREQUAL "${CMAKE_INSTALL_PREFIX}/${QM_TEMPLATE_DEST}/config_template.yml")
  message(STATUS "QuillmarPgOptionsPath (${QuillmarPgOptionsPath}) is not the installed template "
                 "(${CMAKE_INSTALL_PREFIX}/${QM_TEMPLATE_DEST}/config_template.yml): "
                 "use scripts/build-deb for an installable package")
endif()

install(FILES ${QM_PACKAGING}/config_template.yml DESTINATION ${QM_TEMPLATE_DEST})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/gen-api-token-material DESTINATION ${QM_TEMPLATE_DEST})
# systemd looks in /lib/systemd/system, which is /usr/lib/systemd/system on a merged /usr.
install(FILES ${QM_PACKAGING}/quillmard.service DESTINATION lib/systemd/system)
install(FILES ${QM_PACKAGING}/quillmard-node.env.example
              ${QM_PACKAGING}/examples/haproxy.cfg
              ${QM_PACKAGING}/examples/haproxy-tls.cfg
              ${QM_PACKAGING}/examples/grafana-dashboard.json
              ${QM_PACKAGING}/examples/prometheus.yml
              ${QM_PACKAGING}/examples/quillmard-alerts.yml
              ${QM_PACKAGING}/examples/cluster.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# A manual page from a program's own --help and the sections of packaging/<program>.h2m.
find_program(HELP2MAN help2man)
function(quillmar_man_page program section name)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --section=${section} "--name=${name}" "--manual=Quillmar Documentation"
            --source=Application --include=${QM_PACKAGING}/${program}.h2m --output=${page} $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${QM_PACKAGING}/${program}.h2m
    COMMENT "Generating ${program}(${section})"
    VERBATIM)
  add_custom_target(${program}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
if(HELP2MAN)
  quillmar_man_page(quillmard 8 "Quillmar configuration daemon")
  quillmar_man_page(quillmarctl 1 "operator's tool of a Quillmar cluster")
else()
  message(STATUS "help2man not found: no quillmard(8), no quillmarctl(1)")
endif()

# The extension stand-in, built with PGXS out of the source tree into the server's directories.
set(QuillmarPgConfig "${QuillmarBinPath}/pg_config" CACHE FILEPATH "pg_config of the server the extension is for")
if(EXISTS ${QuillmarPgConfig})
  execute_process(COMMAND ${QuillmarPgConfig} --pkglibdir OUTPUT_VARIABLE QM_PG_LIBDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${QuillmarPgConfig} --sharedir OUTPUT_VARIABLE QM_PG_SHAREDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QM_EXT_SRC ${PROJECT_SOURCE_DIR}/extension)
  set(QM_EXT_BUILD ${CMAKE_BINARY_DIR}/extension)
  file(GLOB QM_EXT_SOURCES CONFIGURE_DEPENDS ${QM_EXT_SRC}/*.c ${QM_EXT_SRC}/*.sql ${QM_EXT_SRC}/*.control
       ${QM_EXT_SRC}/Makefile)
  add_custom_command(
    OUTPUT ${QM_EXT_BUILD}/quillmar.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_EXT_BUILD}
    COMMAND make -s -C ${QM_EXT_BUILD} -f ${QM_EXT_SRC}/Makefile VPATH=${QM_EXT_SRC} PG_CONFIG=${QuillmarPgConfig}
    DEPENDS ${QM_EXT_SOURCES}
    COMMENT "Building the quillmar extension stand-in")
  add_custom_target(quillmar_extension ALL DEPENDS ${QM_EXT_BUILD}/quillmar.so)
  # Paths under the install prefix stay relative, so that DESTDIR and the package honour them.
  foreach(var QM_PG_LIBDIR QM_PG_SHAREDIR)
    string(FIND "${${var}}" "${CMAKE_INSTALL_PREFIX}/" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH ${var} ${CMAKE_INSTALL_PREFIX} ${${var}})
    endif()
  endforeach()
  install(FILES ${QM_EXT_BUILD}/quillmar.so DESTINATION ${QM_PG_LIBDIR})
  install(FILES ${QM_EXT_SRC}/quillmar.control ${QM_EXT_SRC}/quillmar--1.0.sql DESTINATION ${QM_PG_SHAREDIR}/extension)
else()
  message(STATUS "no ${QuillmarPgConfig}: the extension stand-in is not built or installed")
endif()

# The Debian package.
set(CPACK_PACKAGE_NAME quillmard)
set(CPACK_PACKAGE_VERSION ${Version})
set(CPACK_PACKAGE_CONTACT "Quillmar developers <quillmar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmar configuration daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "quillmard runs on every node of a Quillmar cluster: it follows the cluster's documents in etcd and runs the node's PostgreSQL keepers, the replication groups' sentinels and the spec monitor, and serves role checks, status and metrics over HTTP.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, postgresql-15")
# libpq is linked in and loads libldap only for a connection service looked up in LDAP, and
# libgssapi_krb5 only for a connection that may use Kerberos (src/pg/on_demand.cpp): the
# package's computed dependencies cannot see them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libldap-2.5-0, libgssapi-krb5-2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "etcd-client, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QM_PACKAGING}/debian/postinst ${QM_PACKAGING}/debian/prerm ${QM_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
