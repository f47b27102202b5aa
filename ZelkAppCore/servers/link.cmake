# Libraries of ZelkAppCore's server catalogue (included from ZelkAppCore/CMakeLists.txt).
# The tunnel state (ZelkVPNManager/VPNState.h) is used through its inline members only.
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(ZelkAppCore
  PUBLIC ZelkXPCDataStructures ZelkPosition
  PRIVATE ICU::i18n ICU::uc ZelkReachability)
