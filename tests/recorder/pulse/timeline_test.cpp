// The timeline's rules, on a simulated clock: a monitor delivers a time code
// (every frame carries the number of the frame the player played at that
// moment) in 10 ms chunks, late by its delivery lag; tapwell itself may be
// held up, the server may hold data back, and the default sink may switch.
// The file must hold each played frame at most once, at its time, with
// silence only for time nothing covered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "recorder/pulse/timeline.h"

namespace testsupport {

using Clock = tapwell::Timeline::Clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kFramesPerMs = kRate / 1000;

// Where the server stands with one monitor.
struct MonitorPlan {
  int lagMs = 10;                 // delivery lag
  int fromMs = 0;                 // its first frame is the one played then
  int untilMs = 1 << 30;          // no frames after this (the sink went away)
  int quietFromMs = -1;           // no frames in [quietFrom, quietUntil): a suspended sink
  int quietUntilMs = -1;
  int heldFromMs = -1;            // frames of [heldFrom, heldUntil) come only at heldUntil + lag:
  int heldUntilMs = -1;           //   the server held them back
  int soundFromMs = 0;            // the player is on this sink only in [soundFrom, soundUntil):
  int soundUntilMs = 1 << 30;     //   digital silence outside
  int replayMs = 0;               // it plays the frames played this much earlier: the block the
                                  //   old sink rendered ahead, taken back and played here again
};

struct Plan {
  MonitorPlan first;
  std::optional<MonitorPlan> second;  // the new default sink's monitor
  int switchAtMs = -1;                // the default sink changes
  int stallFromMs = -1;               // tapwell is held up (SIGSTOP, load)
  int stallUntilMs = -1;
  int micChannels = 0;                // 1: a microphone delivering the same code
  int endMs = 2000;
};

// A run of the file: silence, or consecutive played frames from `first`.
struct Span {
  bool silence = false;
  std::int64_t first = 0;  // played frame number
  std::int64_t frames = 0;
  bool operator==(const Span&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Span& run) {
  if (run.silence) return out << "{silence " << run.frames << "}";
  return out << "{code " << run.first << " x" << run.frames << "}";
}

// A plan changed from the defaults.
inline Plan with(const std::function<void(Plan&)>& change) {
  Plan plan;
  change(plan);
  return plan;
}

// A switch heard of at `switchAtMs`: the player leaves the old sink at
// `leftMs` and sounds on the new one from `arrivesMs` (replaying what the
// old one rendered ahead by `replayMs`); the new monitor delivers from
// `newFromMs`.
inline Plan moved(int leftMs, int newFromMs, int arrivesMs, int switchAtMs, int replayMs = 0) {
  return with([=](Plan& p) {
    p.first.soundUntilMs = leftMs, p.second = MonitorPlan(), p.second->fromMs = newFromMs,
    p.second->soundFromMs = arrivesMs, p.second->replayMs = replayMs, p.switchAtMs = switchAtMs, p.endMs = 2500;
  });
}

inline Span silence(std::int64_t frames) { return {true, 0, frames}; }
inline Span code(std::int64_t first, std::int64_t frames) { return {false, first, frames}; }
inline std::int64_t ms(std::int64_t n) { return n * kFramesPerMs; }

// Plays a plan through a timeline the way the backend feeds it: chunks as
// they come, a tick every 50 ms, and when the tick finds the monitor quiet,
// the server's timing answer (after the data it sent before) saying how
// much it still holds.
class Simulation : private tapwell::TimelineStreams {
 public:
  explicit Simulation(Plan plan) : plan_(std::move(plan)) {
    timeline_.prepare(kRate);
    if (plan_.micChannels > 0) timeline_.addInput(static_cast<std::uint32_t>(plan_.micChannels));
    timeline_.setProc([this](tapwell::BufferList list) { cycle(list); });
  }

  // The file's tap, left channel: the code played, 0 for silence.
  const std::vector<float>& tap() const { return tap_; }
  const std::vector<float>& mic() const { return mic_; }
  std::int64_t clockFrames() const { return ms(nowMs_); }
  // How far the file ran ahead of the clock at most.
  std::int64_t maxAhead() const { return maxAhead_; }

  void run() {
    streams_.push_back({plan_.first, plan_.first.fromMs});
    newStream_ = 0;  // the first monitor joins as a new one does
    timeline_.start();
    for (nowMs_ = 0; nowMs_ <= plan_.endMs; ++nowMs_) {
      if (nowMs_ == plan_.switchAtMs && plan_.second) {
        if (timeline_.joining()) timeline_.completeJoin();
        streams_.push_back({*plan_.second, plan_.second->fromMs});
        newStream_ = streams_.size() - 1;
        if (oldStream_) timeline_.hold();
      }
      if (nowMs_ >= plan_.stallFromMs && nowMs_ < plan_.stallUntilMs) continue;
      // After a stall, libpulse runs the expired timer before the reads.
      if (nowMs_ % 50 == 0 || nowMs_ == plan_.stallUntilMs) tickNow();
      if (newStream_) readNew();
      if (oldStream_) drainOld();
      // After the tap: a backlog of the tap must wait for the microphone's.
      if (plan_.micChannels > 0) feedMic();
      if (timingAsked_) answerTiming();
    }
    timeline_.stop();
  }

 private:
  struct Stream {
    MonitorPlan plan;
    int deliveredMs = 0;  // played time covered by what was read so far
  };

  // Played milliseconds whose chunk the server has handed over by now.
  static int readyUntil(const MonitorPlan& p, int nowMs) {
    int until = std::min(nowMs - p.lagMs, p.untilMs);
    if (p.heldFromMs >= 0 && until >= p.heldFromMs && nowMs < p.heldUntilMs + p.lagMs)
      until = std::min(until, p.heldFromMs);
    return until - until % 10;
  }

  // Hands `stream`'s due chunks to `give` as the server would: nothing
  // (null data: nothing) for quiet time, with how much follows in this read.
  template <typename Give>
  bool deliver(Stream& stream, Give give) {
    const int until = readyUntil(stream.plan, nowMs_);
    auto quiet = [&](int at) { return at >= stream.plan.quietFromMs && at < stream.plan.quietUntilMs; };
    int following = 0;
    for (int at = stream.deliveredMs; at + 10 <= until; at += 10) following += quiet(at) ? 0 : 10;
    bool any = false;
    while (stream.deliveredMs + 10 <= until) {
      const int at = stream.deliveredMs;
      stream.deliveredMs += 10;
      if (quiet(at)) continue;
      following -= 10;
      std::vector<float> chunk;
      for (std::int64_t f = ms(at); f < ms(at + 10); ++f) {
        const bool sounds = f >= ms(stream.plan.soundFromMs) && f < ms(stream.plan.soundUntilMs);
        const auto played = static_cast<float>(f + 1 - ms(stream.plan.replayMs));
        chunk.push_back(sounds ? played : 0.0f);
        chunk.push_back(sounds ? -played : 0.0f);
      }
      give(chunk.data(), static_cast<std::size_t>(ms(10)), static_cast<std::size_t>(ms(following)));
      any = true;
    }
    return any;
  }

  void readNew() {
    Stream& stream = streams_[*newStream_];
    if (readyUntil(stream.plan, nowMs_) < stream.deliveredMs + 10) return;
    timeline_.beginIncoming();
    deliver(stream, [this](const float* data, std::size_t n, std::size_t) { timeline_.fromNew(data, n); });
    timeline_.endIncoming();
  }

  void drainOld() override {
    Stream& stream = streams_[*oldStream_];
    bool any = false;
    deliver(stream, [&](const float* data, std::size_t n, std::size_t following) {
      any = timeline_.fromOld(data, n, following) || any;
    });
    timeline_.oldRead(any, true);
  }

  // The microphone: 10 ms chunks without lag, queued while we stall.
  void feedMic() {
    for (; micDeliveredMs_ + 10 <= nowMs_; micDeliveredMs_ += 10) {
      std::vector<float> chunk;
      for (std::int64_t f = ms(micDeliveredMs_); f < ms(micDeliveredMs_ + 10); ++f)
        for (int c = 0; c < plan_.micChannels; ++c) chunk.push_back(static_cast<float>(f + 1));
      timeline_.ring(0).push(chunk.data(), static_cast<std::size_t>(ms(10)));
      timeline_.inputArrived();
    }
  }

  void tickNow() {
    if (!timeline_.tick(now())) return;
    if (oldStream_) {
      timingAsked_ = true;  // answered after the data sent before it
      return;
    }
    timeline_.fillByClock(0, newStream_.has_value());
  }

  void answerTiming() {
    timingAsked_ = false;
    if (!timeline_.settled() || !timeline_.stalled(now())) return;
    const Stream& stream = streams_[*oldStream_];
    // What the server has in hand and not yet handed over (not what a sink
    // has yet to send it).
    const int queuedMs = std::max(readyUntil(stream.plan, nowMs_) - stream.deliveredMs, 0);
    timeline_.fillByClock(static_cast<std::uint64_t>(ms(queuedMs)), true);
  }

  bool hasOld() const override { return oldStream_.has_value(); }
  void takeOver() override {
    oldStream_ = newStream_;
    newStream_.reset();
  }
  bool inputLive(std::size_t) const override { return true; }

  // Every cycle: whole frames, the same count in every buffer.
  void cycle(tapwell::BufferList list) {
    ASSERT_GE(list.size(), 1u);
    const std::uint32_t frames = list[0].bytes / (2 * sizeof(float));
    ASSERT_LE(frames, tapwell::Timeline::kMaxCycleFrames);
    for (const auto& buffer : list) {
      ASSERT_EQ(buffer.bytes % (buffer.channels * sizeof(float)), 0u);
      ASSERT_EQ(buffer.bytes / (buffer.channels * sizeof(float)), frames);
    }
    const auto* left = static_cast<const float*>(list[0].data);
    for (std::uint32_t f = 0; f < frames; ++f) {
      ASSERT_EQ(left[2 * f + 1], -left[2 * f]) << "channels mixed";
      tap_.push_back(left[2 * f]);
    }
    if (list.size() > 1) {
      const auto* mic = static_cast<const float*>(list[1].data);
      for (std::uint32_t f = 0; f < frames; ++f) mic_.push_back(mic[f * list[1].channels]);
    }
    maxAhead_ = std::max(maxAhead_, static_cast<std::int64_t>(tap_.size()) - clockFrames());
  }

  Clock::time_point now() const { return Clock::time_point{} + std::chrono::hours(1) + milliseconds(nowMs_); }

  Plan plan_;
  tapwell::Timeline timeline_{*this, [this] { return now(); }};
  int nowMs_ = 0;
  std::vector<Stream> streams_;
  std::optional<std::size_t> newStream_, oldStream_;
  bool timingAsked_ = false;
  int micDeliveredMs_ = 0;
  std::int64_t maxAhead_ = 0;
  std::vector<float> tap_, mic_;
};

inline std::vector<Span> spans(const std::vector<float>& channel) {
  std::vector<Span> out;
  for (float v : channel) {
    const bool quiet = v == 0;
    const std::int64_t code = quiet ? 0 : static_cast<std::int64_t>(v) - 1;
    if (!out.empty() && out.back().silence == quiet &&
        (quiet || out.back().first + out.back().frames == code)) {
      ++out.back().frames;
      continue;
    }
    out.push_back(quiet ? silence(1) : Span{false, code, 1});
  }
  return out;
}

}  // namespace testsupport

namespace {

using namespace testsupport;

struct Case {
  std::string name;
  Plan plan;
  // The file's spans; the last one's length is left open (it ends where
  // the simulation stops).
  std::vector<Span> expected;
  int toleranceMs = 0;  // for the spans' lengths
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TimelineRules : public testing::TestWithParam<Case> {};

TEST_P(TimelineRules, FileHoldsEachFrameOnceAtItsTime) {
  const Case& c = GetParam();
  Simulation sim(c.plan);
  sim.run();
  if (HasFatalFailure()) return;
  std::vector<Span> got = spans(sim.tap());
  ASSERT_EQ(got.size(), c.expected.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].silence, c.expected[i].silence) << "span " << i;
    EXPECT_EQ(got[i].first, c.expected[i].first) << "span " << i;
    if (i + 1 < got.size()) {
      EXPECT_NEAR(got[i].frames, c.expected[i].frames, ms(c.toleranceMs)) << "span " << i;
    }
  }
  // Whatever came, the file keeps to the clock: never more ahead than late
  // data may be, never further behind than the fill's margin and a tick.
  EXPECT_LE(sim.maxAhead(), ms(20));
  EXPECT_NEAR(static_cast<double>(sim.tap().size()), static_cast<double>(sim.clockFrames()), ms(80));
}

// Played frame f sits at file frame f + lag + the first monitor's join; with
// 10 ms chunks and a 10 ms lag the first frame lands at 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineRules,
    testing::Values(
        Case{"Steady", Plan{}, {silence(ms(10)), code(0, 0)}},
        // 2 s held up: the server kept the audio, which fills the time.
        Case{"OwnStallIsFilledByTheQueuedAudio",
             with([](Plan& p) { p.stallFromMs = 500, p.stallUntilMs = 2500, p.endMs = 3000; }),
             {silence(ms(10)), code(0, 0)}},
        // The server sent nothing for a while, then all of it at once: the
        // clock filled the time (to 30 ms behind at the 1500 ms tick), and
        // exactly that much of the late block goes, from its start.
        Case{"LateBlockDropsExactlyWhatWasFilled",
             with([](Plan& p) { p.first.heldFromMs = 500, p.first.heldUntilMs = 1500, p.endMs = 2500; }),
             {silence(ms(10)), code(0, ms(500)), silence(ms(1470 - 510)), code(ms(1460), 0)}},
        // A suspended sink: the clock fills it up to 30 ms behind, at the
        // ticks, and what follows is not late: none of it is dropped.
        Case{"QuietMonitorIsFilledByTheClock",
             with([](Plan& p) { p.first.quietFromMs = 500, p.first.quietUntilMs = 1500, p.endMs = 2500; }),
             {silence(ms(10)), code(0, ms(500)), silence(ms(1000)), code(ms(1500), 0)},
             80},
        // A switch: the old monitor until the new one delivers, joined where
        // the new one's data begins.
        Case{"SwitchJoinsWithNoGapAndNoOverlap",
             with([](Plan& p) { p.second = MonitorPlan(), p.second->fromMs = 1000, p.switchAtMs = 1000, p.endMs = 2500; }),
             {silence(ms(10)), code(0, 0)}},
        // The new monitor is slower to start (an idle sink): the old one is
        // heard meanwhile, and still no frame twice.
        Case{"SwitchToASlowMonitorJoinsWhereItsDataBegins",
             with([](Plan& p) { p.second = MonitorPlan(), p.second->fromMs = 1300, p.switchAtMs = 1000, p.endMs = 2500; }),
             {silence(ms(10)), code(0, 0)}},
        // The old sink went away at the switch: silence until the new one
        // delivers, and its data at its time.
        Case{"SwitchFromARemovedSinkFillsTheGap",
             with([](Plan& p) {
               p.first.untilMs = 1000, p.second = MonitorPlan(), p.second->fromMs = 1200, p.switchAtMs = 1000, p.endMs = 2500;
             }),
             {silence(ms(10)), code(0, ms(1000)), silence(ms(200)), code(ms(1200), 0)}},
        // PipeWire: the new monitor delivers (silence) before the session
        // manager has moved the player there, so the old one still has its
        // sound for a while: heard until then, and nothing of it lost.
        Case{"SwitchBeforeThePlayerMovesKeepsTheOldSoundUntilItMoves",
             moved(1045, 1000, 1045, 1000),
             {silence(ms(10)), code(0, 0)}},
        // The move itself holds the player up: that silence is the server's,
        // and it stays as long as it was.
        Case{"PlayerHeldUpByTheMoveLeavesItsSilenceAsLongAsItWas",
             moved(1045, 1000, 1205, 1000),
             {silence(ms(10)), code(0, ms(1045)), silence(ms(160)), code(ms(1205), 0)}},
        // PulseAudio moves the player first and tells us 25 ms later: the
        // file already has the old monitor's silence after the player left,
        // and the new monitor, standing by, heard the player from the move
        // on (from before it, where the sink was awake; from the move, where
        // the player woke it).
        Case{"SwitchHeardOfAfterThePlayerMovedTakesItsSoundFromTheNewSink",
             moved(1000, 900, 1000, 1025),
             {silence(ms(10)), code(0, 0)}},
        // PulseAudio takes back the 20 ms the old sink had rendered ahead
        // and plays them on the new sink: the old monitor heard them, and
        // they are in the file once, from where the new sink played them.
        Case{"BlockTakenBackFromTheOldSinkIsHeardOnce",
             moved(1020, 900, 1020, 1025, 20),
             {silence(ms(10)), code(0, ms(1000)), silence(ms(20)), code(ms(1000), 0)}},
        // The same heard of so late that the block's first 10 ms went to
        // the file already: they stay, and the new sink's copy is not taken.
        Case{"BlockTakenBackHeardOfLateIsHeardOnce",
             moved(1020, 900, 1020, 1055, 20),
             {silence(ms(10)), code(0, ms(1010)), silence(ms(20)), code(ms(1010), 0)}},
        Case{"SwitchHeardOfAfterThePlayerWokeTheNewSinkTakesItsSoundFromIt",
             moved(1000, 1000, 1000, 1025),
             {silence(ms(10)), code(0, 0)}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The microphone's frames stay beside the tap's across our own stall (the
// backlog of the tap waits for the microphone's, and neither is trimmed)
// and across a switch heard of late (the tap's frames the join takes back
// keep the microphone's beside them).
TEST(TimelineInputs, MicStaysAligned) {
  const std::pair<const char*, Plan> plans[] = {
      {"stall", with([](Plan& p) { p.stallFromMs = 500, p.stallUntilMs = 1500, p.micChannels = 1, p.endMs = 2000; })},
      {"late switch", [] {
         Plan p = moved(1000, 900, 1000, 1025);
         p.micChannels = 1, p.endMs = 2000;
         return p;
       }()},
  };
  for (const auto& [name, plan] : plans) {
    SCOPED_TRACE(name);
    Simulation sim(plan);
    sim.run();
    ASSERT_FALSE(HasFatalFailure());
    const auto& tap = sim.tap();
    const auto& mic = sim.mic();
    ASSERT_EQ(tap.size(), mic.size());
    // After the start-up, the microphone's code stays a constant distance
    // from the tap's: nothing of it lost or doubled.
    std::optional<float> offset;
    int moved = 0;
    for (std::size_t i = static_cast<std::size_t>(ms(100)); i < tap.size(); ++i) {
      if (tap[i] == 0 || mic[i] == 0) continue;
      const float d = tap[i] - mic[i];
      if (offset && d != *offset) ++moved;
      offset = d;
    }
    EXPECT_EQ(moved, 0);
    // Its jitter buffer may insert silence, but every frame comes once, in order.
    std::int64_t next = 0;
    for (const Span& span : spans(mic)) {
      if (span.silence) continue;
      EXPECT_EQ(span.first, next) << testing::PrintToString(spans(mic));
      next = span.first + span.frames;
    }
  }
}

}  // namespace
