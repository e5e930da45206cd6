// The scripted AudioSystem: its script parser and its IO thread.
#include "tests/recorder/fake_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

long toLong(const std::string& s) {
  std::size_t used = 0;
  const long v = std::stol(s, &used);
  if (used != s.size()) throw std::invalid_argument("not a number: " + s);
  return v;
}

std::optional<std::string> orNone(const std::string& v) {
  if (v == "-") return std::nullopt;
  return v;
}

FakeBuffer parseBuffer(const std::string& spec) {
  const auto fields = split(spec, ':');
  if (fields.size() < 2) throw std::invalid_argument("buffer needs CH:FRAMES: " + spec);
  const auto channels = static_cast<std::uint32_t>(toLong(fields[0]));
  const auto frames = static_cast<std::uint32_t>(toLong(fields[1]));
  if (fields.size() > 2 && fields[2] == "null") {
    FakeBuffer b;
    b.channels = channels;
    b.bytes = frames * (channels == 0 ? 1 : channels) * 4;
    b.hasData = false;
    return b;
  }
  return constantBuffer(channels, frames, fields.size() > 2 ? std::stof(fields[2]) : 0.25f);
}

}  // namespace

FakeBuffer constantBuffer(std::uint32_t channels, std::uint32_t frames, float value) {
  FakeBuffer b;
  b.channels = channels;
  const std::size_t count = std::size_t{frames} * (channels == 0 ? 1 : channels);
  b.samples.assign(count, value);
  b.bytes = static_cast<std::uint32_t>(count * 4);
  return b;
}

FakeScript parseScript(const std::string& text) {
  FakeScript s;
  for (const auto& entry : split(text, ' ')) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("entry without '=': " + entry);
    const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (key == "tap")
      s.tapStatus = static_cast<Status>(toLong(value));
    else if (key == "tapid")
      s.tapID = static_cast<ObjectID>(toLong(value));
    else if (key == "tapuid")
      s.tapUID = orNone(value);
    else if (key == "output")
      s.outputUID = orNone(value);
    else if (key == "input")
      s.inputUID = orNone(value);
    else if (key == "agg")
      s.aggregateStatus = static_cast<Status>(toLong(value));
    else if (key == "rate")
      s.sampleRate = std::stod(value);
    else if (key == "ioproc")
      s.ioProcStatus = static_cast<Status>(toLong(value));
    else if (key == "start")
      s.startStatus = static_cast<Status>(toLong(value));
    else if (key == "teardown")
      s.teardownStatus = static_cast<Status>(toLong(value));
    else if (key == "stopdelay")
      s.stopDelayMs = static_cast<int>(toLong(value));
    else if (key == "period")
      s.periodMicros = static_cast<int>(toLong(value));
    else if (key == "log")
      s.logPath = value;
    else if (key == "lost") {
      s.lost = value;
      std::replace(s.lost->begin(), s.lost->end(), '_', ' ');
    }
    else if (key == "cycles") {
      for (const auto& cycleSpec : split(value, ';')) {
        std::string body = cycleSpec;
        long repeat = 1;
        if (const auto star = body.find('*'); star != std::string::npos) {
          repeat = toLong(body.substr(0, star));
          body = body.substr(star + 1);
        }
        FakeCycle cycle;
        for (const auto& bufferSpec : split(body, ',')) cycle.push_back(parseBuffer(bufferSpec));
        for (long i = 0; i < repeat; ++i) s.cycles.push_back(cycle);
      }
    } else {
      throw std::invalid_argument("unknown key: " + key);
    }
  }
  return s;
}

FakeAudio::FakeAudio(FakeScript script) : script_(std::move(script)) {}

FakeAudio::~FakeAudio() {
  {
    std::lock_guard lock(mutex_);
    halt_ = true;
  }
  changed_.notify_all();
  if (io_.joinable()) io_.join();
}

void FakeAudio::record(std::string call) {
  if (!script_.logPath.empty()) {
    const int fd = ::open(script_.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = call + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

Status FakeAudio::createProcessTap(ObjectID& tapID) {
  record("createProcessTap");
  tapID = script_.tapStatus == 0 ? script_.tapID : 0;
  return script_.tapStatus;
}

std::optional<std::string> FakeAudio::tapUID(ObjectID) {
  record("tapUID");
  return script_.tapUID;
}

std::optional<std::string> FakeAudio::defaultOutputDeviceUID() {
  record("defaultOutputDeviceUID");
  return script_.outputUID;
}

std::optional<std::string> FakeAudio::defaultInputDeviceUID() {
  record("defaultInputDeviceUID");
  return script_.inputUID;
}

Status FakeAudio::createAggregateDevice(const AggregateDescription& desc, ObjectID& aggID) {
  std::string line = "createAggregateDevice name=" + desc.name + " uid=" + desc.uid + " master=" + desc.mainSubDevice +
                     " tap=" + desc.tapUID + " subdevices=";
  for (std::size_t i = 0; i < desc.subDevices.size(); ++i) line += (i ? "," : "") + desc.subDevices[i];
  record(line);
  {
    std::lock_guard lock(mutex_);
    description_ = desc;
  }
  aggID = script_.aggregateStatus == 0 ? script_.aggID : 0;
  return script_.aggregateStatus;
}

double FakeAudio::inputSampleRate(ObjectID) {
  record("inputSampleRate");
  return script_.sampleRate;
}

Status FakeAudio::createIOProc(ObjectID, IOProc proc, IOProcID& procID) {
  record("createIOProc");
  if (script_.ioProcStatus != 0) return script_.ioProcStatus;
  std::lock_guard lock(mutex_);
  proc_ = std::move(proc);
  procID = script_.procID;
  return 0;
}

Status FakeAudio::start(ObjectID, IOProcID) {
  record("start");
  if (script_.startStatus != 0) return script_.startStatus;
  io_ = std::thread([this] { deliver(); });
  return 0;
}

void FakeAudio::deliver() {
  std::vector<AudioBuffer> list;
  for (const auto& cycle : script_.cycles) {
    list.clear();
    for (const auto& b : cycle) list.push_back({b.channels, b.bytes, b.hasData ? b.samples.data() : nullptr});
    IOProc proc;
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::microseconds(script_.periodMicros), [this] { return halt_; })) return;
      proc = proc_;
    }
    if (proc) proc(BufferList(list));
  }
  std::unique_lock lock(mutex_);
  delivered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return halt_; });
}

void FakeAudio::waitDelivered() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return delivered_; });
}

Status FakeAudio::stop(ObjectID, IOProcID) {
  record("stop");
  if (script_.stopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.stopDelayMs));
  {
    std::lock_guard lock(mutex_);
    halt_ = true;
  }
  changed_.notify_all();
  if (io_.joinable()) io_.join();
  return script_.teardownStatus;
}

Status FakeAudio::destroyIOProc(ObjectID, IOProcID) {
  record("destroyIOProc");
  std::lock_guard lock(mutex_);
  proc_ = nullptr;
  return script_.teardownStatus;
}

Status FakeAudio::destroyAggregateDevice(ObjectID) {
  record("destroyAggregateDevice");
  return script_.teardownStatus;
}

Status FakeAudio::destroyProcessTap(ObjectID) {
  record("destroyProcessTap");
  return script_.teardownStatus;
}

std::optional<std::string> FakeAudio::captureFailure() {
  std::lock_guard lock(mutex_);
  if (!delivered_) return std::nullopt;
  return script_.lost;
}

std::vector<std::string> FakeAudio::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<AggregateDescription> FakeAudio::lastDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

}  // namespace testsupport
