// The recorder's macOS specifics.
// platform gap: built only on macOS; not compiled on the Linux build.
#include "recorder/recorder.h"

namespace tapwell {

std::string_view tapFailureMessage() {
  return "could not create system-audio tap \xE2\x80\x94 check the system-audio recording permission";
}

// No parent-death signal here: the wait loop's parent check in run() does it.
void hangUpWithParent() {}

}  // namespace tapwell
