# Libraries of ZelkAppCore's database layer (included from ZelkAppCore/CMakeLists.txt).
# The store's folder and files are private; its key comes from the keychain.
find_package(OpenSSL REQUIRED)
target_link_libraries(ZelkAppCore PRIVATE ZelkFiles OpenSSL::Crypto PUBLIC ZelkKeychain)
