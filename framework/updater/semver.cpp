// SemVer is built in framework_base (base/semver.cpp); this file stays in the
// updater's source list until that list drops it.
