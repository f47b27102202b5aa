# Libraries of ZelkAppCore's server catalogue (included from ZelkAppCore/CMakeLists.txt).
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(ZelkAppCore
  PUBLIC ZelkXPCDataStructures ZelkPosition
  PRIVATE ICU::uc ZelkReachability ZelkVPNManager)
