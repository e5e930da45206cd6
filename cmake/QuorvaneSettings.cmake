# The product's build settings, in one place. Read before project(), so the
# project version is the application version.

set(QUORVANE_VERSION "0.2.5" CACHE STRING "Application version (semantic version)")
# project() takes only numbers: the version's core, without pre-release or
# build parts.
if(NOT QUORVANE_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "QUORVANE_VERSION must be a semantic version, not \"${QUORVANE_VERSION}\"")
endif()
set(QUORVANE_VERSION_CORE "${CMAKE_MATCH_1}")

# Compiled into the application context and the updater.
set(QUORVANE_UPDATE_ENDPOINT "https://quorvane-releases.s3.amazonaws.com/quorvane-installers/updates/latest.json"
    CACHE STRING "Update manifest URL")
set(QUORVANE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs updates (empty: the built-in release key)")
set(QUORVANE_UPDATE_EXTRA_CA "" CACHE FILEPATH "Tests only: PEM file of one more trusted root for the update client")
set(QUORVANE_UPDATE_MAX_PACKAGE 1073741824 CACHE STRING "Largest update package the updater downloads, in bytes")
set(QUORVANE_UPDATE_MAX_UNPACKED 4294967296 CACHE STRING "Largest size an update package may unpack to, in bytes")
# The framework's updater reads only its own names.
set(WEFT_UPDATE_EXTRA_CA "${QUORVANE_UPDATE_EXTRA_CA}")
set(WEFT_UPDATE_MAX_PACKAGE "${QUORVANE_UPDATE_MAX_PACKAGE}")
set(WEFT_UPDATE_MAX_UNPACKED "${QUORVANE_UPDATE_MAX_UNPACKED}")

# What the tree builds.
option(QUORVANE_BENCHMARKS "Build the benchmarks in bench/" ON)
option(QUORVANE_FUZZ "Build only the libFuzzer targets in fuzz/ (clang 16 or newer, a build folder of its own)" OFF)
