# Libraries of ZelkAppCore's connection vocabulary (included from ZelkAppCore/CMakeLists.txt).
# LastConnectionIntent.h reads the user defaults.
target_link_libraries(ZelkAppCore PUBLIC ZelkDefaults)
# The state manager's header follows the VPN back end's states.
target_link_libraries(ZelkAppCore PUBLIC ZelkVPNManager)
