# What `cmake --install` (and the Debian package) hold: the `qel` program and
# a plugin registry of every plugin program built, at share/qel/registry/,
# where `qel` looks for its registry by default (QEL_DEFAULT_REGISTRY). The
# plugins are installed from there into a project or the shared cache like
# any others, checksums checked.
include(GNUInstallDirs)

set(plugin_programs "")
foreach(dir IN LISTS plugin_dirs)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "^qel-(source|format|destination)-")
      list(APPEND plugin_programs "\"$<TARGET_FILE:${target}>\"")
    endif()
  endforeach()
endforeach()
list(JOIN plugin_programs " " plugin_programs)

install(TARGETS qel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(registry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/qel/registry\")
  message(STATUS \"Publishing the plugin registry: \${registry}\")
  file(REMOVE_RECURSE \"\${registry}\")
  execute_process(COMMAND \"$<TARGET_FILE:qel-publish>\" \"\${registry}\" ${plugin_programs}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"publishing the plugin registry failed\")
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
# The release `qel --version` prints. Debian sorts "~" before anything, so
# 0.0.1~alpha-6 comes before the 0.0.1 release, as the alpha does.
string(REPLACE "-alpha" "~alpha" CPACK_PACKAGE_VERSION "${QEL_RELEASE}")
set(CPACK_PACKAGE_CONTACT "qel developers <qel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns SQL queries into report files and delivers them")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
include(CPack)
