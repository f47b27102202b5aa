# Libraries of ZelkAppCore's API client (included from ZelkAppCore/CMakeLists.txt).
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(ZelkAppCore
  PUBLIC ZelkHttp ZelkLogger ZelkBundle nlohmann_json::nlohmann_json
  PRIVATE ZelkDefaults OpenSSL::Crypto)
