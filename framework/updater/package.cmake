# Package download, minisign verification and install.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

target_sources(updater PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
)
target_link_libraries(updater PUBLIC PkgConfig::SODIUM PkgConfig::LIBARCHIVE)
