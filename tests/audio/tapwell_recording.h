// Runs the real tapwell against a private PulseAudio server.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "support.h"

namespace audiotest {

struct Recording {
  int status = -1;
  std::string err, out;
  double seconds = 0;  // from the "recording" line to the stop signal
  std::optional<Wav> wav;
};

// Starts tapwell, waits for its start line, records for `seconds`, sends
// `sig` and waits for it to end.
inline Recording record(const PulseServer& server, const std::filesystem::path& out, double seconds,
                        int sig = SIGTERM) {
  using namespace std::chrono;
  Recording r;
  Child tapwell({TAPWELL_PATH, out.string()},
                {{"PULSE_SERVER", server.address()},
                 {"HOME", (server.dir() / "home").string()},
                 {"XDG_RUNTIME_DIR", (server.dir() / "run").string()}});
  if (!tapwell.waitForStderr(" (SIGTERM to stop)\n", 20s)) {
    r.status = tapwell.wait(10s).value_or(-1);
    r.err = tapwell.err();
    return r;
  }
  auto started = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  r.seconds = duration<double>(steady_clock::now() - started).count();
  tapwell.signal(sig);
  r.status = tapwell.wait(20s).value_or(-1);
  r.err = tapwell.err();
  r.out = tapwell.out();
  r.wav = readWav(out);
  return r;
}

inline std::string summaryOf(const Wav& wav) {
  return "tapwell: wrote " + std::to_string(wav.fileSize - 44) + " bytes, " +
         std::to_string(wav.channels) + "ch @" + std::to_string(wav.sampleRate) + "Hz\n";
}

}  // namespace audiotest
