// The soak's signal and its reading.
//
//   soak_analyze gen <out.wav> <seconds>
//     A stereo 16-bit 48 kHz signal: a 1000 Hz tone at 0.3 with a little
//     seeded noise, and a click (one sample at 0.9) every second, half a
//     second in.
//   soak_analyze read <recording.wav> <events> <wall seconds>
//     <events>: one line per event, "<seconds after the start line> <name>".
//     Prints file − wall clock, and per event the milliseconds shifted (the
//     click grid moved: + inserted, − dropped) and lost (tone absent, 10 ms
//     blocks) on the tap, and the mic channel's silent milliseconds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

struct Wav {
  int channels = 0, rate = 0;
  std::vector<std::int16_t> samples;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(std::size_t frame, int channel) const { return samples[frame * channels + channel] / 32767.0f; }
};

bool readWav(const char* path, Wav& w) {
  std::ifstream in(path, std::ios::binary);
  std::string b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0) return false;
  auto u16 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8); };
  auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
  // Walk the chunks: parec and pw-record write more than the canonical header.
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string id = b.substr(pos, 4);
    std::size_t size = u32(pos + 4);
    if (id == "fmt ") {
      w.channels = static_cast<int>(u16(pos + 10));
      w.rate = static_cast<int>(u32(pos + 12));
    } else if (id == "data") {
      // A file cut short (or still open) says 0 or too much: take what is there.
      if (size == 0 || pos + 8 + size > b.size()) size = b.size() - pos - 8;
      w.samples.resize(size / 2);
      std::memcpy(w.samples.data(), b.data() + pos + 8, w.samples.size() * 2);
      return w.channels > 0;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

int generate(const char* path, int seconds) {
  std::mt19937 noise(23);
  std::uniform_real_distribution<double> n(-0.02, 0.02);
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds) * kRate;
  std::string b = "RIFF";
  auto put = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(36 + frames * 4, 4);
  b += "WAVEfmt ";
  put(16, 4), put(1, 2), put(2, 2), put(kRate, 4), put(kRate * 4, 4), put(4, 2), put(16, 2);
  b += "data";
  put(frames * 4, 4);
  for (std::uint32_t f = 0; f < frames; ++f) {
    double v = 0.3 * std::sin(2 * std::numbers::pi * 1000.0 * f / kRate) + n(noise);
    if (f % kRate == kRate / 2) v = 0.9;
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
    put(s, 2), put(s, 2);
  }
  std::ofstream(path, std::ios::binary) << b;
  return 0;
}

double level(const Wav& w, int channel, double hz, std::size_t from, std::size_t to) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / w.rate);
  double s1 = 0, s2 = 0;
  for (std::size_t f = from; f < to; ++f) {
    const double s0 = w.at(f, channel) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / static_cast<double>(to - from);
}

// Milliseconds of 10 ms blocks in [from, to) s where `hz` is below `floor`.
double silentMs(const Wav& w, int channel, double hz, double floor, double from, double to) {
  const std::size_t block = w.rate / 100;
  double ms = 0;
  for (auto f = static_cast<std::size_t>(std::max(from, 0.0) * w.rate);
       f + block <= std::min(w.frames(), static_cast<std::size_t>(to * w.rate)); f += block)
    if (level(w, channel, hz, f, f + block) < floor) ms += 10;
  return ms;
}

int read(const char* path, const char* eventsPath, double wall) {
  Wav w;
  if (!readWav(path, w)) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  const double length = static_cast<double>(w.frames()) / w.rate;
  std::printf("  file %.3f s, wall clock %.3f s: file - wall %+.0f ms\n", length, wall, (length - wall) * 1000);
  std::vector<std::size_t> clicks;
  for (std::size_t f = 0; f < w.frames(); ++f)
    if (w.at(f, 0) > 0.6f) {
      clicks.push_back(f);
      f += w.rate / 4;
    }
  struct Event {
    double at;
    std::string name;
  };
  std::vector<Event> events;
  std::ifstream in(eventsPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    Event e;
    if (s >> e.at && std::getline(s >> std::ws, e.name)) events.push_back(e);
  }
  std::printf("  %-34s %8s %10s %9s %9s\n", "event", "at s", "shifted ms", "lost ms", "mic ms");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const double from = events[i].at - 0.3;
    const double to = std::min(i + 1 < events.size() ? events[i + 1].at - 0.3 : length, events[i].at + 4.0);
    // The click grid before the event against the grid after it.
    double shifted = 0;
    std::size_t before = 0, after = 0;
    bool haveBefore = false, haveAfter = false;
    for (std::size_t c : clicks) {
      const double t = static_cast<double>(c) / w.rate;
      if (t < from) before = c, haveBefore = true;
      if (t >= to - 1.0 && !haveAfter) after = c, haveAfter = true;
    }
    if (haveBefore && haveAfter && after > before) {
      const long d = static_cast<long>(after - before);
      shifted = static_cast<double>(d - std::lround(static_cast<double>(d) / w.rate) * w.rate) * 1000.0 / w.rate;
    }
    const double lost = silentMs(w, 0, 1000, 0.1, from, to);
    const double mic = w.channels > 2 ? silentMs(w, 2, 300, 0.05, from, to) : 0;
    std::printf("  %-34s %8.1f %10s %9.0f %9.0f\n", events[i].name.c_str(), events[i].at,
                haveBefore && haveAfter ? std::to_string(std::lround(shifted)).c_str() : "-", lost, mic);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return generate(argv[2], std::atoi(argv[3]));
  if (mode == "read" && argc == 5) return read(argv[2], argv[3], std::atof(argv[4]));
  std::fprintf(stderr, "usage: soak_analyze gen <out.wav> <seconds> | read <rec.wav> <events> <wall seconds>\n");
  return 64;
}
