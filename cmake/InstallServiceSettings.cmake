# Installs the service's settings that an operator gives in a folder
# (ZELK_SERVICE_SETTINGS_DIR, the environment variable of that name first):
# run by `cmake --install` (component ServiceSettings) with
#   ZELK_SETTINGS_DEFAULT      the folder configured for the build
#   ZELK_SETTINGS_CORE_DIR     the core's resources below the prefix
#   ZELK_SETTINGS_APP_DIR      the application's resources below the prefix; empty: no application
#   ZELK_SETTINGS_LIST_CHECK   the program that checks a server list (PrebundledServersService's reading)
#
#   <name>.crt                 pinned certificates (DER)           -> core's resources
#   apiDomain.txt              the API domain, "URL:<suffix>"       -> core's resources
#   accountWebsiteHost.txt     the account web site's host          -> core's resources (optional)
#   helpDeskHost.txt           the help desk's host                 -> core's resources (optional)
#   preBundleServers.json      the server list a first start shows  -> application's resources (optional)

set(settings "$ENV{ZELK_SERVICE_SETTINGS_DIR}")
if(NOT settings)
  set(settings "${ZELK_SETTINGS_DEFAULT}")
endif()
if(NOT settings)
  message(WARNING "No service settings (ZELK_SERVICE_SETTINGS_DIR): the API client of this installation has no "
                  "pinned certificate and no API domain, and the application ships no server list")
  return()
endif()
set(permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The server list first: checked with the application's own reading, a list it
# would refuse stops the installation before anything of the settings is in place.
set(serverList "${settings}/preBundleServers.json")
if(ZELK_SETTINGS_APP_DIR AND EXISTS "${serverList}")
  execute_process(COMMAND "${ZELK_SETTINGS_LIST_CHECK}" "${serverList}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE checked ERROR_VARIABLE checked
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The service's server list cannot be shipped: ${checked}")
  endif()
  message(STATUS "Server list: ${checked}")
endif()

file(GLOB certificates "${settings}/*.crt")
file(INSTALL ${certificates} "${settings}/apiDomain.txt"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZELK_SETTINGS_CORE_DIR}" ${permissions})
if(EXISTS "${settings}/accountWebsiteHost.txt")
  file(INSTALL "${settings}/accountWebsiteHost.txt"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZELK_SETTINGS_CORE_DIR}" ${permissions})
else()
  message(WARNING "No account web site host (${settings}/accountWebsiteHost.txt is missing): "
                  "this installation adds no trusted pass to account pages")
endif()
if(EXISTS "${settings}/helpDeskHost.txt")
  file(INSTALL "${settings}/helpDeskHost.txt"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZELK_SETTINGS_CORE_DIR}" ${permissions})
else()
  message(WARNING "No help desk host (${settings}/helpDeskHost.txt is missing): "
                  "this installation's contact form cannot send a request")
endif()

if(NOT ZELK_SETTINGS_APP_DIR)
  return()
endif()
if(EXISTS "${serverList}")
  file(INSTALL "${serverList}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZELK_SETTINGS_APP_DIR}" ${permissions})
else()
  message(WARNING "No server list (${serverList} is missing): the application ships none, "
                  "and a first start shows no servers until it reaches the service")
endif()
