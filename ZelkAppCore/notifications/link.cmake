# Libraries of ZelkAppCore's notification channel (included from ZelkAppCore/CMakeLists.txt).
target_link_libraries(ZelkAppCore PUBLIC ZelkMQTT)
