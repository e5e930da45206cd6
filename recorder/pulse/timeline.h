// The file's timeline, built from the monitor's chunks: cycles for the IO
// procedure (the tap's frames plus as many from each input's ring), silence
// by the wall clock where the monitor delivers nothing, and the join of the
// old and the new monitor at a switch. No sound-server types: the backend
// feeds it chunks and clock readings, and the tests do the same.
//
// The file's timeline is the wall clock, once. While the monitor delivers
// nothing the backend fills the time with silence, but only time that no
// data queued at the server will cover; when data comes for time already
// filled, exactly that much of it is dropped. At a switch the old monitor is
// heard until the new one delivers, and the two are joined where the new
// one's data begins: no gap, no overlap. The players may move later than
// that (PipeWire's session manager moves them itself): then the old
// monitor's sound goes on up to where it ends, and the new one's from there.
// They may also have moved before we hear of the switch (PulseAudio moves
// them first): the new monitor then brings what it heard since, and the
// file, which trails the timeline by a short delay, takes the old
// monitor's last frames back for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/audio_system.h"
#include "recorder/pulse/input_ring.h"

namespace tapwell {

// The streams behind the timeline, as far as it needs to know them.
class TimelineStreams {
 public:
  // A monitor that delivered before: the one being replaced at a switch.
  virtual bool hasOld() const = 0;
  // Hands over (through fromOld) what the old monitor has queued.
  virtual void drainOld() = 0;
  // The new monitor takes the old one's place; the old one is dropped.
  virtual void takeOver() = 0;
  // Input `index` has a stream (it may be waiting for a source).
  virtual bool inputLive(std::size_t index) const = 0;

 protected:
  ~TimelineStreams() = default;
};

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxCycleFrames = 8192;  // larger chunks are split
  static constexpr double kInputPrimeSeconds = 0.03;    // input jitter buffer target
  static constexpr double kInputMinLagSeconds = 0.15;   // trimmed only beyond this
  static constexpr double kInputRingSeconds = 5.0;
  static constexpr double kStallSeconds = 0.2;         // no monitor data this long: maybe a stall
  static constexpr double kFillBehindSeconds = 0.03;   // filled up to this close to the clock
  static constexpr double kLateMarginSeconds = 0.02;   // data this far past the clock is not late
  static constexpr double kBacklogSeconds = 0.1;       // data this far behind the clock is a backlog
  static constexpr double kBacklogWaitSeconds = 0.3;   // the inputs' backlog comes within this
  static constexpr double kTrailSeconds = 0.04;        // the least lag over 1-2 s beyond this: time lost
  static constexpr double kCreditSeconds = 10.0;       // late data comes within this, or never
  static constexpr double kJoinWaitSeconds = 0.1;      // the old monitor's last data, at a switch
  static constexpr double kMoveWaitSeconds = 0.5;      // the players' move, at a switch
  static constexpr double kMoveOverlapSeconds = 0.05;  // the old sound this far into the new: one stream, moved
  static constexpr double kMoveQuietSeconds = 0.1;     // both quiet this long: the players are on their way
  static constexpr double kJoinMeasureSeconds = 0.05;  // the new monitor's data, and reads, that fix the join
  static constexpr double kHoldSeconds = 0.5;          // the old monitor waits this long for the new
  static constexpr double kLagWindowSeconds = 1.0;     // the monitor's delivery lag, over this
  static constexpr double kDelaySeconds = 0.03;        // the file trails the timeline by this
  static constexpr double kRecentSeconds = 0.05;       // of the file's last frames, kept at hand

  explicit Timeline(TimelineStreams& streams, std::function<Clock::time_point()> now = &Clock::now)
      : streams_(streams), now_(std::move(now)) {}

  Clock::time_point now() const { return now_(); }

  // A new device at `rate`, without inputs yet.
  void prepare(std::uint32_t rate) {
    rate_ = rate;
    rings_.clear();
    list_.assign(1, AudioBuffer{});
  }

  // Returns the new input's index.
  std::size_t addInput(std::uint32_t channels) {
    rings_.emplace_back(channels, std::max<std::size_t>(kMaxCycleFrames, rate_ * kInputRingSeconds),
                        static_cast<std::size_t>(rate_ * kInputPrimeSeconds),
                        static_cast<std::size_t>(rate_ * kInputMinLagSeconds), kMaxCycleFrames);
    list_.assign(1 + rings_.size(), AudioBuffer{});
    return rings_.size() - 1;
  }

  InputRing& ring(std::size_t index) { return rings_[index]; }

  // The streams are gone: nothing waits any more.
  void clear() {
    joining_ = holding_ = false;
    clearDelay();
    pending_.clear();
    held_.clear();
    tail_.clear();
    backlog_.clear();
    backlogDone_ = 0;
    rings_.clear();
    list_.assign(1, AudioBuffer{});
  }

  void setProc(IOProc proc) { proc_ = std::move(proc); }
  bool delivering() const { return delivering_; }
  // Cycles are handed out now, and there is someone to hand them to.
  bool running() const { return delivering_ && proc_; }
  // No more cycles; the file keeps what it has.
  void halt() { delivering_ = false; }

  void start() {
    for (auto& ring : rings_) ring.reset();
    delivering_ = true;
    framesDelivered_ = switchAt_ = 0;
    clearDelay();
    fillCredit_ = lateDrop_ = 0;
    lagNow_ = lagBefore_ = kNoLag;
    startedAt_ = lastData_ = now();
  }

  // What is held or waits for the inputs goes out before the end. (The
  // delay's last moments do not: the recorder takes no cycles once it
  // stops, as a device's last cycle in flight is lost.)
  void stop() {
    if (running()) {
      releaseHeld();
      flushBacklog(true);
    }
    delivering_ = false;
  }

  // A chunk of the monitor that delivered before (null data: a hole, silence
  // that still takes its time), with `following` frames queued behind it.
  // Returns whether any of it went to the file.
  bool fromOld(const float* data, std::size_t n, std::size_t following = 0) {
    // At a switch the old monitor is heard up to where the new one begins.
    if (holding_) {  // held until we know where the new one joins
      if (data)
        held_.insert(held_.end(), data, data + n * 2);
      else
        held_.insert(held_.end(), n * 2, 0.0f);
      n = 0;
    }
    if (joining_ && joinFixed_) {
      // Past the join the old monitor's data waits: its sound may be a
      // player that has not moved yet.
      const std::size_t before =
          framesDelivered_ < joinAt_ ? static_cast<std::size_t>(std::min<std::uint64_t>(n, joinAt_ - framesDelivered_)) : 0;
      keepTail(data ? data + before * 2 : nullptr, n - before);
      n = before;
    }
    if (n == 0) return false;
    appendData(data, n, following);
    return true;
  }

  // After the old monitor's chunks of one read. `ours`: the stream is the
  // monitor and cycles are handed out.
  void oldRead(bool any, bool ours) {
    // Taken after the cycles: time spent writing them is no stall.
    if (any) {
      lastData_ = now();
      noteLag(lastData_);
    }
    if (joining_ && ours && joinReady()) completeJoin();
  }

  // The new monitor's first data fixes where it joins. Each chunk ends
  // about now, less the delivery lag; the earliest such estimate over its
  // first chunks, less the lag the old monitor showed, is where its first
  // frame belongs. Until the old monitor has delivered up to there (or has
  // had its time), the new one's data waits.
  // `readAt`: when the data came (a monitor standing by brings what it
  // heard before the switch).
  void beginIncoming(std::optional<Clock::time_point> readAt = std::nullopt) {
    readAt_ = readAt.value_or(now());
    if (!joining_) {
      joining_ = true;
      holding_ = streams_.hasOld();
      joinFixed_ = false;
      joinStarted_ = readAt_;
      joinEstimate_ = kNoLag;
      pending_.clear();
      newSound_ = kNoSound;
    }
  }

  void fromNew(const float* data, std::size_t n) {
    if (newSound_ == kNoSound && data && firstSound(data, n) < n) newSound_ = pending_.size() / 2 + firstSound(data, n);
    if (data)
      pending_.insert(pending_.end(), data, data + n * 2);
    else
      pending_.insert(pending_.end(), n * 2, 0.0f);
  }

  void endIncoming() {
    if (!joinFixed_) {
      const auto got = static_cast<std::int64_t>(pending_.size() / 2);
      joinEstimate_ = std::min(joinEstimate_, static_cast<std::int64_t>(clockFrames(readAt_)) - got);
      // Reads over a while: one read (what a monitor standing by heard
      // before) says only roughly where its data ends.
      if (got < static_cast<std::int64_t>(frames(kJoinMeasureSeconds)) ||
          seconds(readAt_ - joinStarted_) < kJoinMeasureSeconds)
        return;
      fixJoin(readAt_);
    }
    // Whatever of the old monitor is already here goes first.
    if (streams_.hasOld()) streams_.drainOld();
    if (joining_ && joinReady()) completeJoin();
  }

  bool joining() const { return joining_; }

  // A new monitor is on its way: from now on the old monitor's data waits
  // for the new one's first, so the join can be made exactly.
  // (Held already: a switch heard of before it was known to be one, or a
  // new monitor replaced before it delivered; the first hold stands.)
  void hold() {
    if (holding_) return;
    holding_ = true;
    holdStarted_ = now();
    const std::int64_t at = static_cast<std::int64_t>(clockFrames(holdStarted_)) - deliveryLag();
    switchAt_ = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
  }

  void releaseHeld() {
    holding_ = false;
    std::vector<float> held = std::move(held_);
    held_.clear();
    if (!held.empty()) appendData(held.data(), held.size() / 2);
  }

  // The new monitor takes over at joinAt_: silence up to there where the old
  // one fell short (it had nothing for that time), and the new one's data
  // from there, less what the file already holds past it. Where the old
  // one's sound goes on past that (the players moved later), it is heard up
  // to its end and the new one from there; where both sound at once only
  // briefly (a moved stream's block rendered on both sinks), the new one's
  // sound follows the old one's: nothing lost, nothing twice.
  void completeJoin() {
    if (!joinFixed_) fixJoin(now());
    joining_ = false;
    streams_.takeOver();
    std::vector<float> data = std::move(pending_);
    std::vector<float> tail = std::move(tail_);
    pending_.clear();
    tail_.clear();
    if (!delivering_) return;
    // The players moved before we heard: what the file holds past the join
    // is the old monitor's after they left, and the new one has their sound.
    if (joinAt_ < framesDelivered_ && backlog_.empty()) {
      std::vector<float> back = retract(joinAt_);
      tail.insert(tail.begin(), back.begin(), back.end());
    }
    // PulseAudio takes back what the old sink rendered of a moved stream
    // but had not played, and plays it on the new sink: the old monitor
    // heard it too. Where the new one's first sound is in the old one's
    // data, the old one ends there.
    // (It may begin in what went to the file already: then the new one's
    // frames of it are silence instead.)
    if (newSound_ < data.size() / 2) {
      const std::size_t recent = recent_.size() / 2;
      std::vector<float> old = recent_;
      old.insert(old.end(), tail.begin(), tail.end());
      const auto near =
          static_cast<std::int64_t>(joinAt_ + newSound_ + recent) - static_cast<std::int64_t>(framesDelivered_);
      if (auto at = findSound(old, data, newSound_, near)) {
        if (*at >= recent) {
          tail.resize((*at - recent) * 2);
        } else {
          tail.clear();
          const std::size_t twice = std::min(recent - *at, data.size() / 2 - newSound_);
          std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(newSound_ * 2), twice * 2, 0.0f);
          newSound_ += twice;
        }
      }
    }
    if (framesDelivered_ < joinAt_) {
      const auto upTo = static_cast<std::size_t>(std::min<std::uint64_t>(tail.size() / 2, joinAt_ - framesDelivered_));
      appendData(tail.data(), upTo);
      tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(upTo * 2));
      if (framesDelivered_ < joinAt_) deliver(nullptr, joinAt_ - framesDelivered_, true);
    }
    const std::uint64_t end = framesDelivered_;  // where the tail begins
    const std::uint64_t got = data.size() / 2;
    const std::uint64_t oldEnd = end + lastSound(tail.data(), tail.size() / 2);
    const std::uint64_t newStart = joinAt_ + std::min<std::uint64_t>(newSound_, got);
    std::uint64_t keep = oldEnd - end;  // of the tail
    std::uint64_t from = 0;             // the new one's first frame to go in
    if (oldEnd <= newStart) {
      from = oldEnd > joinAt_ ? oldEnd - joinAt_ : 0;
    } else if (oldEnd - newStart <= frames(kMoveOverlapSeconds)) {
      from = newStart - joinAt_;
    } else {  // two sounds of their own: the new one's from where it begins, or the switch
      const std::uint64_t split = std::max(newStart, switchAt_);
      keep = split > end ? split - end : 0;
      from = std::max(split, end) - joinAt_;
    }
    if (keep > 0) appendData(tail.data(), static_cast<std::size_t>(keep));
    if (got > from) appendData(data.data() + from * 2, static_cast<std::size_t>(got - from));
    lastData_ = now();
  }

  // New input frames are in a ring: a backlog waiting for them may go.
  void inputArrived() {
    if (!backlog_.empty()) flushBacklog(false);
  }

  // Every tick while cycles are handed out: the switch's waits, the
  // backlog's, and time the server dropped. True when the monitor has been
  // quiet long enough to be filled by the clock (what the server still
  // holds for us is the backend's to ask).
  bool tick(Clock::time_point at) {
    // A new monitor that is slow to deliver (an idle sink) keeps the old one
    // only waiting so long.
    if (holding_ && !joining_ && seconds(at - holdStarted_) >= kHoldSeconds) releaseHeld();
    if (joining_) {
      if (!joinFixed_ && seconds(at - joinStarted_) >= kJoinWaitSeconds)
        fixJoin(at);
      else if (joinFixed_ && seconds(at - joinStarted_) >= kMoveWaitSeconds)
        completeJoin();
      return false;
    }
    if (holding_) return false;  // the file waits for the join, not for the clock
    if (!backlog_.empty()) {
      flushBacklog(seconds(at - backlogSince_) >= kBacklogWaitSeconds);
      if (!backlog_.empty()) return false;
    }

    // Data flows but trails the clock for good (the server dropped some):
    // the missing time becomes silence, so what follows keeps its time.
    if (lagBefore_ != kNoLag && deliveryLag() > static_cast<std::int64_t>(frames(kTrailSeconds))) {
      // Should it be our own delay after all, the data then comes early and
      // as much of it is dropped.
      const auto gap = static_cast<std::uint64_t>(deliveryLag());
      deliver(nullptr, static_cast<std::size_t>(gap), true);
      fillCredit_ += gap;
      creditUntil_ = at + credit();
      lagNow_ = lagBefore_ = kNoLag;
    }
    return stalled(at);
  }

  bool stalled(Clock::time_point at) const { return seconds(at - lastData_) >= kStallSeconds; }
  // How long from `at` until the monitor, delivering nothing more, counts
  // as stalled (zero or less once it does).
  Clock::duration untilStalled(Clock::time_point at) const {
    return lastData_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStallSeconds)) - at;
  }

  // Nothing of a switch or a backlog is under way, and cycles are handed out.
  bool settled() const { return !joining_ && !holding_ && backlog_.empty() && running(); }

  // Silence up to the clock, less what the server still holds for us.
  // `late`: data may yet come for this time (a stream is there); when it
  // does, as much of it is dropped.
  void fillByClock(std::uint64_t queued, bool late) {
    const auto at = now();
    const std::uint64_t clock = clockFrames(at);
    const std::uint64_t behind = frames(kFillBehindSeconds) + queued;
    if (clock <= behind || clock - behind <= framesDelivered_) return;
    const std::uint64_t gap = clock - behind - framesDelivered_;
    deliver(nullptr, static_cast<std::size_t>(gap), true);
    if (late) {
      fillCredit_ += gap;
      creditUntil_ = at + credit();
    }
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // The first stereo frame that is not digital silence (`n` when none).
  static std::size_t firstSound(const float* data, std::size_t n) {
    for (std::size_t f = 0; f < n; ++f)
      if (data[2 * f] != 0.0f || data[2 * f + 1] != 0.0f) return f;
    return n;
  }
  // One past the last frame that is not digital silence (0 when none).
  static std::size_t lastSound(const float* data, std::size_t n) {
    while (n > 0 && data[2 * n - 2] == 0.0f && data[2 * n - 1] == 0.0f) --n;
    return n;
  }

  // Where in `old` the frames of `data` from `from` on are, exactly, over
  // enough of them to tell (up to where the old one's sound ends); of
  // several such places (a tone that repeats itself exactly), the one
  // nearest to `near`.
  static std::optional<std::size_t> findSound(const std::vector<float>& old, const std::vector<float>& data,
                                              std::size_t from, std::int64_t near) {
    constexpr std::size_t kWindow = 64, kLeast = 2;
    // The old one's copy may be followed by silence, not by the rest.
    const std::size_t oldFrames = lastSound(old.data(), old.size() / 2);
    const std::size_t window = std::min(kWindow, data.size() / 2 - from);
    const std::size_t least = std::min(kLeast, window);
    const float* want = data.data() + from * 2;
    std::optional<std::size_t> found;
    for (std::size_t at = 0; at + least <= oldFrames; ++at) {
      const std::size_t n = std::min(window, oldFrames - at);
      if (!std::equal(want, want + n * 2, old.data() + at * 2)) continue;
      const auto off = [near](std::size_t p) { return std::abs(static_cast<std::int64_t>(p) - near); };
      if (!found || off(at) < off(*found)) found = at;
    }
    return found;
  }

  void keepTail(const float* data, std::size_t n) {
    if (data)
      tail_.insert(tail_.end(), data, data + n * 2);
    else
      tail_.insert(tail_.end(), n * 2, 0.0f);
  }

  // The old monitor has shown where its sound ends: past the new one's
  // first sound by more than a moved stream's overlap, or quiet while the
  // new one is too (the players are on their way, or play nothing).
  bool joinReady() const {
    if (!joinFixed_) return false;
    if (!streams_.hasOld()) return true;
    const std::uint64_t oldAt = framesDelivered_ + tail_.size() / 2;
    if (oldAt < joinAt_) return false;
    if (newSound_ != kNoSound) return oldAt > joinAt_ + newSound_ + frames(kMoveOverlapSeconds);
    const std::size_t quiet = tail_.size() / 2 - lastSound(tail_.data(), tail_.size() / 2);
    return quiet >= frames(kMoveQuietSeconds) && pending_.size() / 2 >= frames(kMoveQuietSeconds);
  }
  static Clock::duration credit() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kCreditSeconds));
  }

  // Frames of the timeline up to `at`: the wall clock since the start. In
  // whole nanoseconds: a double's rounding puts a join a frame off.
  std::uint64_t clockFrames(Clock::time_point at) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - startedAt_).count();
    if (ns <= 0) return 0;
    constexpr std::uint64_t kSecond = 1'000'000'000;
    const auto n = static_cast<std::uint64_t>(ns);
    return n / kSecond * rate_ + n % kSecond * rate_ / kSecond;
  }

  std::size_t frames(double seconds) const { return static_cast<std::size_t>(seconds * rate_); }

  // How far the file's end trails the clock when monitor data has just
  // arrived: the monitor's delivery lag (negative where the sink renders
  // ahead). The least over the last second or two, which is the lag without
  // our own scheduling delays in it.
  void noteLag(Clock::time_point at) {
    const std::int64_t lag = static_cast<std::int64_t>(clockFrames(at)) - static_cast<std::int64_t>(framesDelivered_);
    if (seconds(at - lagWindowStart_) >= kLagWindowSeconds) {
      lagBefore_ = lagNow_;
      lagNow_ = lag;
      lagWindowStart_ = at;
    }
    lagNow_ = std::min(lagNow_, lag);
  }

  std::int64_t deliveryLag() const {
    const std::int64_t lag = std::min(lagBefore_, lagNow_);
    return lag == kNoLag ? 0 : lag;
  }

  // Data of a stream that has delivered before: it follows what the file
  // holds. Only what stands for time already filled with silence (it was
  // late beyond what the stream's queue showed) is dropped, exactly that
  // much, so what follows keeps its time. A late block comes as many
  // chunks: where it ends (`following` frames after this chunk) says how
  // late it is, so its first frames go, not its last.
  void appendData(const float* data, std::size_t n, std::size_t following = 0) {
    if (fillCredit_ > 0 && lateDrop_ == 0) {
      const auto at = now();
      if (at > creditUntil_) {
        fillCredit_ = 0;
      } else {
        const std::uint64_t clock = clockFrames(at);
        const std::uint64_t end = framesDelivered_ + n + following;
        if (end > clock + frames(kLateMarginSeconds)) lateDrop_ = std::min(end - clock, fillCredit_);
      }
    }
    if (lateDrop_ > 0) {
      const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(lateDrop_, n));
      lateDrop_ -= drop;
      fillCredit_ -= drop;
      n -= drop;
      if (data) data += drop * 2;
    }
    if (following == 0) lateDrop_ = 0;  // a later read is judged on its own
    // A backlog of the tap (we were held up) waits for the inputs' backlog,
    // which the server may send after it: taken short, the inputs would be
    // silent for that time and then trimmed.
    if (n > 0 && (!backlog_.empty() || (behindBy(n) && inputsShort(n)))) {
      if (backlog_.empty()) backlogSince_ = now();
      if (data)
        backlog_.insert(backlog_.end(), data, data + n * 2);
      else
        backlog_.insert(backlog_.end(), n * 2, 0.0f);
      flushBacklog(false);
      return;
    }
    deliver(data, n, false);
  }

  bool behindBy(std::size_t n) const { return framesDelivered_ + n + frames(kBacklogSeconds) < clockFrames(now()); }

  // Input frames already taken for the delay's frames past the file's end
  // (a join took the tap's back).
  std::size_t inputsAhead() const {
    return inputsTaken_ > framesDelivered_ ? static_cast<std::size_t>(inputsTaken_ - framesDelivered_) : 0;
  }

  bool inputsShort(std::size_t n) const {
    for (std::size_t i = 0; i < rings_.size(); ++i)
      if (streams_.inputLive(i) && rings_[i].fill() + inputsAhead() < n) return true;
    return false;
  }

  // As much of the tap's backlog as every input has frames for; all of it
  // once the inputs have had their time.
  void flushBacklog(bool force) {
    while (backlogDone_ * 2 < backlog_.size() && delivering_) {
      std::size_t n = backlog_.size() / 2 - backlogDone_;
      if (!force && seconds(now() - backlogSince_) < kBacklogWaitSeconds)
        for (std::size_t i = 0; i < rings_.size(); ++i)
          if (streams_.inputLive(i)) n = std::min(n, rings_[i].fill() + inputsAhead());
      if (n == 0) return;
      deliver(backlog_.data() + backlogDone_ * 2, n, false);
      backlogDone_ += n;
    }
    backlog_.clear();
    backlogDone_ = 0;
  }

  void fixJoin(Clock::time_point at) {
    joinFixed_ = true;
    joinStarted_ = at;
    const std::int64_t estimate =
        joinEstimate_ == kNoLag ? static_cast<std::int64_t>(clockFrames(at)) : joinEstimate_;
    const std::int64_t lag = streams_.hasOld() ? deliveryLag() : 0;
    joinAt_ = static_cast<std::uint64_t>(std::max<std::int64_t>(estimate - lag, 0));
    // The old monitor's data held meanwhile, up to there.
    holding_ = false;
    std::vector<float> held = std::move(held_);
    held_.clear();
    std::size_t before = 0;
    if (framesDelivered_ < joinAt_ && !held.empty()) {
      before = static_cast<std::size_t>(std::min<std::uint64_t>(held.size() / 2, joinAt_ - framesDelivered_));
      appendData(held.data(), before);
    }
    keepTail(held.data() + before * 2, held.size() / 2 - before);  // the rest waits with what follows
  }

  // One or more cycles for one monitor chunk; null data is a hole.
  // `timeFill`: silence that stands for time in which the tap delivered
  // nothing; the inputs hand out what they got in that time, untrimmed.
  // The cycles wait in the delay; what is older than it goes to the file.
  void deliver(const float* data, std::size_t frames, bool timeFill) {
    // Data well behind the clock is a backlog (we were held up): the input
    // that piled up meanwhile belongs to it, so nothing is trimmed.
    if (!timeFill && !rings_.empty() && framesDelivered_ + frames + this->frames(kBacklogSeconds) < clockFrames(now()))
      timeFill = true;
    if (!delivering_) return;
    if (data)
      delayTap_.insert(delayTap_.end(), data, data + frames * 2);
    else
      delayTap_.insert(delayTap_.end(), frames * 2, 0.0f);
    framesDelivered_ += frames;
    // Inputs for frames a join took back are taken already.
    while (inputsTaken_ < framesDelivered_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framesDelivered_ - inputsTaken_, kMaxCycleFrames));
      for (std::size_t i = 0; i < rings_.size(); ++i) {
        InputRing& ring = rings_[i];
        ring.take(n, timeFill);
        delayInputs_[i].insert(delayInputs_[i].end(), ring.cycle(), ring.cycle() + n * ring.channels());
      }
      inputsTaken_ += n;
    }
    emit();
  }

  // Hands the file the delay's cycles older than the delay.
  void emit() {
    const std::uint64_t keep = frames(kDelaySeconds);
    std::size_t done = 0;
    while (delivering_ && framesDelivered_ > emitted_ + done + keep) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framesDelivered_ - keep - emitted_ - done, kMaxCycleFrames));
      list_[0] = AudioBuffer{2, static_cast<std::uint32_t>(n * 2 * sizeof(float)), delayTap_.data() + done * 2};
      for (std::size_t i = 0; i < rings_.size(); ++i) {
        const std::uint32_t channels = rings_[i].channels();
        list_[i + 1] = AudioBuffer{channels, static_cast<std::uint32_t>(n * channels * sizeof(float)),
                                   delayInputs_[i].data() + done * channels};
      }
      proc_(BufferList(list_));
      done += n;
    }
    if (done == 0) return;
    // The last of it stays at hand: a block the server takes back may have
    // begun there.
    const std::size_t last = std::min(done, frames(kRecentSeconds));
    recent_.insert(recent_.end(), delayTap_.begin() + static_cast<std::ptrdiff_t>((done - last) * 2),
                   delayTap_.begin() + static_cast<std::ptrdiff_t>(done * 2));
    if (recent_.size() > frames(kRecentSeconds) * 2)
      recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(frames(kRecentSeconds) * 2));
    delayTap_.erase(delayTap_.begin(), delayTap_.begin() + static_cast<std::ptrdiff_t>(done * 2));
    for (std::size_t i = 0; i < rings_.size(); ++i)
      delayInputs_[i].erase(delayInputs_[i].begin(), delayInputs_[i].begin() + static_cast<std::ptrdiff_t>(done * rings_[i].channels()));
    emitted_ += done;
  }

  // The tap's frames from `at` on (not before what went to the file), taken
  // back out of the delay; their input frames stay for what replaces them.
  std::vector<float> retract(std::uint64_t at) {
    at = std::max(at, emitted_);
    if (at >= framesDelivered_) return {};
    const auto from = delayTap_.begin() + static_cast<std::ptrdiff_t>((at - emitted_) * 2);
    std::vector<float> back(from, delayTap_.end());
    delayTap_.erase(from, delayTap_.end());
    framesDelivered_ = at;
    return back;
  }

  void clearDelay() {
    delayTap_.clear();
    recent_.clear();
    delayInputs_.assign(rings_.size(), {});
    emitted_ = inputsTaken_ = framesDelivered_;
  }

  TimelineStreams& streams_;
  std::function<Clock::time_point()> now_;
  std::uint32_t rate_ = 0;
  std::vector<InputRing> rings_;
  std::vector<AudioBuffer> list_;
  IOProc proc_;
  bool delivering_ = false;

  Clock::time_point startedAt_;
  Clock::time_point lastData_;  // the monitor's last delivery
  std::uint64_t framesDelivered_ = 0;  // the timeline's end; the file's trails it by the delay
  std::vector<float> delayTap_;                  // the tap's frames [emitted_, framesDelivered_)
  std::vector<float> recent_;                    // the tap's last frames before emitted_
  std::vector<std::vector<float>> delayInputs_;  // each input's frames [emitted_, inputsTaken_)
  std::uint64_t emitted_ = 0;
  std::uint64_t inputsTaken_ = 0;
  std::uint64_t switchAt_ = 0;  // where the switch was heard of
  std::uint64_t fillCredit_ = 0;  // silence filled for which data may still come
  std::uint64_t lateDrop_ = 0;    // still to drop of the late block being read
  Clock::time_point creditUntil_;
  // A switch: the new monitor, and once it delivered, where it joins and
  // what it delivered meanwhile.
  bool joining_ = false;
  bool joinFixed_ = false;
  std::int64_t joinEstimate_ = 0;
  std::uint64_t joinAt_ = 0;
  Clock::time_point readAt_;  // when the new monitor's current read began
  // The monitor's delivery lag, least in this window and the one before.
  static constexpr std::int64_t kNoLag = INT64_MAX;
  std::int64_t lagNow_ = kNoLag, lagBefore_ = kNoLag;
  Clock::time_point lagWindowStart_;
  Clock::time_point joinStarted_;
  std::vector<float> pending_;
  std::vector<float> held_;     // the old monitor's, until the join is fixed
  std::vector<float> tail_;     // the old monitor's past the join, until it is made
  static constexpr std::size_t kNoSound = SIZE_MAX;
  std::size_t newSound_ = kNoSound;  // the new monitor's first sound, in pending_
  std::vector<float> backlog_;  // the tap's, waiting for the inputs' backlog
  std::size_t backlogDone_ = 0;
  Clock::time_point backlogSince_;
  bool holding_ = false;
  Clock::time_point holdStarted_;
};

}  // namespace tapwell
