# What `cmake --install` puts in place, and the Debian package that
# scripts/package makes from it with CPack. Below the prefix (/usr/local:
# the daemon's unit and the polkit action name paths below it):
#
#   lib/zelkvpn/                            the project's shared libraries (RUNPATH $ORIGIN), in a
#                                           build with ZELK_SHARED_LIBRARIES; otherwise none: each
#                                           program carries the project's code
#   lib/zelkvpn/PrivilegedHelperTools/      the helper daemon, the DNS tool and the signed
#                                           OpenVPN copy ("ovpn") that run as root
#   lib/zelkvpn/libexec/                    the pkexec installer
#   lib/systemd/system/                     the helper's socket and service units
#   share/zelkvpn/                          the units again, for the installer
#   bin/ZelkVPN                             the desktop application
#   bin/ZelkVPNLauncher                     its login-item launcher
#   share/applications/, share/dbus-1/services/, share/icons/hicolor/
#                                           its desktop entry, bus service and icon
#   share/zelkvpn/com.zelkvpn.osx/          the application's resources: what the installer
#                                           copies from (the daemon, the DNS tool, "ovpn"), "Bin",
#                                           strings/, RemoteConfigDefaults.json, and the service's
#                                           server list preBundleServers.json when its settings hold one
#   share/zelkvpn/com.zelkvpn.ZelkAppCore/  the core's resources: the service settings below,
#                                           Templates/ and sentrel.json
#   share/polkit-1/actions/                 the installer's polkit action (the package moves
#                                           it to /usr/share/polkit-1/actions, where polkit reads)
#
# RPATH policy: root binaries link the project's code statically and carry no
# RUNPATH (they are copied byte for byte: their signature covers them); the
# shared libraries find each other through RUNPATH $ORIGIN.

set(ZELK_SERVICE_SETTINGS_DIR "" CACHE PATH
  "Folder with the service's settings (see cmake/InstallServiceSettings.cmake): its pinned certificates (<name>.crt, DER), its API domain (apiDomain.txt) and account web site host (accountWebsiteHost.txt), installed as the core's resources, and its server list (preBundleServers.json), installed as the application's. The environment variable of the same name overrides it at install time.")
set(ZELK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the helper's units are installed")

set(ZELK_APP_RESOURCES share/zelkvpn/com.zelkvpn.osx)
set(ZELK_CORE_RESOURCES share/zelkvpn/com.zelkvpn.ZelkAppCore)
# The build tree's share/zelkvpn: the resources staged as they are installed, beside the
# folders of the build's programs, which find them there as installed programs do.
set(ZELK_STAGED_SHARE ${CMAKE_BINARY_DIR}/share/zelkvpn)
# The core's shipped resources: its OpenVPN templates (the seed of the user's templates
# folder) and its Sentrel DNS list.
set(ZELK_CORE_SHIPPED_RESOURCES ${PROJECT_SOURCE_DIR}/ZelkAppCore/connection/resources)
set(ZELK_TOOLS lib/zelkvpn/PrivilegedHelperTools)

# The project's shared libraries made in `dir` and below it (test support aside).
function(zelk_collect_shared_libraries dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT target MATCHES "Test|Fake|Fixture")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    zelk_collect_shared_libraries(${subdirectory} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every deliverable is defined.
function(zelk_install_deliverables)
  zelk_collect_shared_libraries(${PROJECT_SOURCE_DIR} libraries)
  # A library that links others of the project finds them beside it; one
  # that links none has no RUNPATH to change.
  foreach(library ${libraries})
    get_target_property(links ${library} LINK_LIBRARIES)
    foreach(link ${links})
      if(link IN_LIST libraries)
        set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
        break()
      endif()
    endforeach()
  endforeach()
  # The project's shared libraries, in a build that makes them, go to lib/zelkvpn,
  # where the desktop programs find them. A build that makes none gives the programs
  # no RUNPATH: CMake would make room for it in the build tree's copy with a RUNPATH
  # of empty entries, each of which the loader takes for the current folder.
  if(libraries)
    install(TARGETS ${libraries} LIBRARY DESTINATION lib/zelkvpn)
    foreach(program ZelkVPN ZelkVPNLauncher)
      if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/zelkvpn")
      endif()
    endforeach()
  endif()

  # The desktop application: bin/ZelkVPN, its libraries beside the others, its resources.
  if(TARGET ZelkVPN)
    install(TARGETS ZelkVPN RUNTIME DESTINATION bin)
    # The helper daemon serves only peers signed like itself.
    zelk_sign_at_install(ZelkVPN bin/ZelkVPN)
    get_target_property(appResources ZelkVPN ZELK_APP_RESOURCE_DIR)
    install(DIRECTORY ${appResources}/ DESTINATION ${ZELK_APP_RESOURCES})
    # The desktop entry (links of the application's scheme, activation over the
    # session bus), its bus service and the icon.
    set(desktopFiles ${PROJECT_SOURCE_DIR}/ZelkVPN/resources/desktop)
    install(FILES ${desktopFiles}/com.zelkvpn.osx.desktop DESTINATION share/applications)
    install(FILES ${desktopFiles}/com.zelkvpn.osx.svg DESTINATION share/icons/hicolor/scalable/apps)
    install(CODE "
      file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/dbus-1/services/com.zelkvpn.osx.service\"
           \"[D-BUS Service]\\nName=com.zelkvpn.osx\\nExec=\${CMAKE_INSTALL_PREFIX}/bin/ZelkVPN\\n\")")
  endif()
  # The login-item launcher, beside the application it starts.
  if(TARGET ZelkVPNLauncher)
    install(TARGETS ZelkVPNLauncher RUNTIME DESTINATION bin)
  endif()

  set(rootPrograms)
  foreach(binary com.zelkvpn.osx.helper com.zelkvpn.osx.ovpnDnsManager)
    if(TARGET ${binary})
      list(APPEND rootPrograms $<TARGET_FILE:${binary}>)
    endif()
  endforeach()
  find_program(ZELK_INSTALL_OPENVPN openvpn PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
  if(ZELK_INSTALL_OPENVPN AND COMMAND zelk_signed_copy)
    set(signedOpenVpn ${CMAKE_BINARY_DIR}/install/ovpn)
    zelk_signed_copy(zelk_install_signed_openvpn SOURCE ${ZELK_INSTALL_OPENVPN} OUTPUT ${signedOpenVpn})
    list(APPEND rootPrograms ${signedOpenVpn})
    install(PROGRAMS ${signedOpenVpn} DESTINATION ${ZELK_APP_RESOURCES} RENAME Bin)
  else()
    message(WARNING "openvpn not found: the installation carries no OpenVPN")
  endif()
  install(PROGRAMS ${rootPrograms} DESTINATION ${ZELK_TOOLS})
  install(PROGRAMS ${rootPrograms} DESTINATION ${ZELK_APP_RESOURCES})

  install(DIRECTORY ${ZELK_CORE_SHIPPED_RESOURCES}/ DESTINATION ${ZELK_CORE_RESOURCES})

  # The service's settings (cmake/InstallServiceSettings.cmake): a component of
  # their own, so that a test can install them alone.
  set(serverListCheck "")
  set(appResourcesForSettings "")
  if(TARGET zelkvpn-check-server-list)
    set(serverListCheck "$<TARGET_FILE:zelkvpn-check-server-list>")
    set(appResourcesForSettings ${ZELK_APP_RESOURCES})
  endif()
  install(CODE "
    set(ZELK_SETTINGS_DEFAULT \"${ZELK_SERVICE_SETTINGS_DIR}\")
    set(ZELK_SETTINGS_CORE_DIR \"${ZELK_CORE_RESOURCES}\")
    set(ZELK_SETTINGS_APP_DIR \"${appResourcesForSettings}\")
    set(ZELK_SETTINGS_LIST_CHECK \"${serverListCheck}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallServiceSettings.cmake\")" COMPONENT ServiceSettings)
endfunction()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkvpn)
set(CPACK_PACKAGE_VENDOR ZelkVPN)
set(CPACK_PACKAGE_CONTACT "ZelkVPN <support@zelkvpn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZelkVPN client: the desktop application, its privileged OpenVPN helper, DNS tool and core")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl, libmosquitto and libsecret are loaded when first used, not linked, and the images are drawn by
# Qt's SVG image plugin: dpkg-shlibdeps cannot see them. libssl, also loaded when first used, comes with
# libcrypto's package, which it sees. The countries' flags are iso-flags-svg's (ZELK_COUNTRY_FLAGS_DIR).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "openvpn, polkitd | policykit-1, systemd, passwd, libcurl4, libmosquitto1, libsecret-1-0, libqt6svg6, iso-flags-svg")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/platform/servicemanagement/debian/postinst
  ${PROJECT_SOURCE_DIR}/platform/servicemanagement/debian/prerm
  ${PROJECT_SOURCE_DIR}/platform/servicemanagement/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/platform/servicemanagement/debian/move-polkit-action.cmake)
include(CPack)
