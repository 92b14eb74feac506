# The Debian package: `make package` (CMake's `package` target) writes
# build/quorvi-bravon_<version>_<arch>.deb with the program, its desktop entry, the icon at the
# hicolor theme's sizes, the AppStream metainfo, a manual page, the copyright file and the
# changelog; nothing else of the build goes in (the install rules below are the only ones of the
# tree). The runtime dependencies come from the linked libraries through dpkg-shlibdeps.
if(NOT TARGET qv-bravon)
  return()
endif()

set(qv_pkg_name quorvi-bravon)
set(qv_app_id app.quorvi.qv-bravon)
set(qv_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(qv_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(qv_pkg_doc share/doc/${qv_pkg_name})

include(GNUInstallDirs)

install(TARGETS qv-bravon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${qv_pkg_dir}/${qv_app_id}.desktop DESTINATION share/applications)
configure_file(${qv_pkg_dir}/${qv_app_id}.metainfo.xml ${qv_pkg_out}/${qv_app_id}.metainfo.xml
  @ONLY)
install(FILES ${qv_pkg_out}/${qv_app_id}.metainfo.xml DESTINATION share/metainfo)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${qv_pkg_dir}/icons/${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${qv_app_id}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/web/public/favicon.svg
  DESTINATION share/icons/hicolor/scalable/apps RENAME ${qv_app_id}.svg)
install(FILES ${qv_pkg_dir}/copyright DESTINATION ${qv_pkg_doc})
# The changelog and the manual page go in compressed, without a time stamp in the gzip header.
foreach(doc changelog qv-bravon.1)
  configure_file(${qv_pkg_dir}/${doc} ${qv_pkg_out}/${doc} @ONLY)
  execute_process(COMMAND gzip -9 -n -c ${qv_pkg_out}/${doc}
    OUTPUT_FILE ${qv_pkg_out}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${qv_pkg_out}/changelog.gz DESTINATION ${qv_pkg_doc})
install(FILES ${qv_pkg_out}/qv-bravon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE qv_deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qv_deb_arch_rc)
if(NOT qv_deb_arch_rc EQUAL 0 OR qv_deb_arch STREQUAL "")
  set(qv_deb_arch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${qv_pkg_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quorvi)
set(CPACK_PACKAGE_CONTACT "quorvi <supporto@quorvi.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_NAME ${qv_pkg_name})
set(CPACK_DEBIAN_FILE_NAME ${qv_pkg_name}_${PROJECT_VERSION}_${qv_deb_arch}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qv_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quorvi.invalid/bravon/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gym management: members, subscriptions, classes, check-ins")
# CPack puts the summary on the first line of the description itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorvi Bravon keeps a gym's members, price plans and subscriptions, the class
schedule with bookings, and the front desk with self check-in at entrance
tablets. It shows churn-risk signals and monthly figures, imports members from
spreadsheets and follows the athletes' training. The data stays in one SQLite
file in the user's data folder.")
include(CPack)

# The package's checks (CTest label "package"): it builds, lintian finds no error, it holds
# exactly the expected files, the desktop entry and metainfo validate, and the program extracted
# from it paints its first page on a display of its own.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node REQUIRED)
  add_test(NAME package.deb
    COMMAND ${QV_NODE} ${PROJECT_SOURCE_DIR}/tests/package/package_test.mjs
            ${PROJECT_BINARY_DIR}/CPackConfig.cmake ${CPACK_DEBIAN_FILE_NAME})
  set_tests_properties(package.deb PROPERTIES LABELS package TIMEOUT 600)
endif()
