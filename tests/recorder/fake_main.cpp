// tapwell's real main driven by the scripted backend; the script comes from
// the TAPWELL_FAKE environment variable.
#include <cstdlib>

#include "tests/recorder/fake_audio.h"
#include "recorder/recorder.h"

int main(int argc, char** argv) {
  return tapwell::run(argc, argv, [] {
    const char* script = std::getenv("TAPWELL_FAKE");
    return std::make_unique<testsupport::FakeAudio>(testsupport::parseScript(script ? script : ""));
  });
}
