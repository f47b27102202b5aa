# Libraries of ZelkAppCore's server catalogue (included from ZelkAppCore/CMakeLists.txt).
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(ZelkAppCore
  PUBLIC ZelkXPCDataStructures ZelkPosition
  PRIVATE ICU::i18n ICU::uc ZelkReachability ZelkVPNManager)
