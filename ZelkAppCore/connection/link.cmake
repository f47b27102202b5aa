# Libraries of ZelkAppCore's connection vocabulary (included from ZelkAppCore/CMakeLists.txt).
# LastConnectionIntent.h reads the user defaults.
target_link_libraries(ZelkAppCore PUBLIC ZelkDefaults)
