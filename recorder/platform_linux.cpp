// The recorder's Linux specifics.
#include <sys/prctl.h>

#include <csignal>

#include "recorder/recorder.h"

namespace tapwell {

std::string_view tapFailureMessage() {
  return "could not create system-audio tap \xE2\x80\x94 no sound server (PulseAudio or PipeWire) is reachable";
}

void hangUpWithParent() { (void)::prctl(PR_SET_PDEATHSIG, SIGHUP); }

}  // namespace tapwell
