# Every outside library, looked up once here; the folders link the targets.
#   wx::webview          wxWidgets with its web view (core, base)
#   sodium::sodium       libsodium
#   archive::archive     libarchive
#   plist::plist         libplist (Linux; Core Foundation on macOS)
#   brotli::enc, brotli::dec
#   gtk::gtk3, webkitgtk::webkitgtk   (Linux: wx's toolkit and web engine)
#   pulse::pulse         libpulse (Linux)
#   uuid::uuid           libuuid (Linux; libSystem on macOS)
#   httplib::httplib     cpp-httplib with OpenSSL (tests and benchmarks)
# and the CMake packages' own targets: CURL::libcurl, nlohmann_json::nlohmann_json,
# Threads::Threads, PNG::PNG, OpenSSL::SSL, X11::X11.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)

# quorvane_pkg(<name::name> <prefix> <module>...): a pkg-config lookup under a
# prefix of its own (QV_*, so no other lookup clashes with it), named by an
# alias.
function(quorvane_pkg target prefix)
  pkg_check_modules(QV_${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(${target} ALIAS PkgConfig::QV_${prefix})
endfunction()

quorvane_pkg(sodium::sodium SODIUM libsodium)
quorvane_pkg(archive::archive ARCHIVE libarchive)
quorvane_pkg(brotli::dec BROTLIDEC libbrotlidec)
quorvane_pkg(brotli::enc BROTLIENC libbrotlienc)
find_package(PNG REQUIRED)

find_package(wxWidgets REQUIRED COMPONENTS webview core base)
add_library(wx::webview INTERFACE IMPORTED)
# FindwxWidgets gives the flags as "-I... -D..." lists; the target carries
# them so no folder repeats INCLUDE_DIRS/DEFINITIONS/CXX_FLAGS.
target_include_directories(wx::webview INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(wx::webview INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(wx::webview INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(wx::webview INTERFACE ${wxWidgets_LIBRARIES})

if(NOT APPLE)
  quorvane_pkg(plist::plist PLIST libplist-2.0)
  quorvane_pkg(gtk::gtk3 GTK3 gtk+-3.0)
  # wxGTK's web view is WebKitGTK with the 4.0 API.
  quorvane_pkg(webkitgtk::webkitgtk WEBKITGTK webkit2gtk-4.0)
  quorvane_pkg(pulse::pulse PULSE libpulse)
  quorvane_pkg(uuid::uuid UUID uuid)
endif()

if(BUILD_TESTING OR QUORVANE_BENCHMARKS)
  find_package(OpenSSL REQUIRED)
  quorvane_pkg(httplib::httplib HTTPLIB cpp-httplib)
  target_link_libraries(PkgConfig::QV_HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
if(BUILD_TESTING OR QUORVANE_BENCHMARKS)
  find_package(X11 REQUIRED)
endif()
