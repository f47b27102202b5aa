# Libraries of ZelkAppCore's account layer (included from ZelkAppCore/CMakeLists.txt).
target_link_libraries(ZelkAppCore PUBLIC ZelkKeychain ZelkPosition)
