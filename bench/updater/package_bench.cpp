// Verifies and unpacks one update package the way the updater does (package
// read whole into memory), beside `minisign -V` and `tar -xzf` on the same
// file; each run in its own child process so its peak memory is its own.
//
// usage: bench_updater_package PACKAGE PUBKEY_FILE MINISIG_FILE WORK_DIR [ROUNDS]
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "framework/updater/install.h"
#include "framework/updater/minisign.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::base64;
using testsupport::tally;

namespace {

// One allocation, like the download buffer once it has grown.
std::string readFile(const fs::path& p) {
  std::string out(fs::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

struct Run {
  double seconds;
  long peakKiB;
  int status;
};

// Runs `job` in a child; wall time and the child's own peak resident size.
Run measure(const std::function<int()>& job) {
  std::fflush(stdout);  // or the child repeats what is buffered
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(job());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return {s, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

int exec(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!freopen("/dev/null", "w", stdout)) return 126;
  execvp(argv[0], argv.data());
  return 127;
}

void report(const char* what, const Run& r) {
  std::printf("%-34s %8.3f s %10.1f MiB peak%s\n", what, r.seconds, r.peakKiB / 1024.0,
              r.status == 0 ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PACKAGE PUBKEY_FILE MINISIG_FILE WORK_DIR [ROUNDS]\n", argv[0]);
    return 64;
  }
  if (sodium_init() < 0) return 1;
  const fs::path package = argv[1], pub = argv[2], sig = argv[3], work = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  std::printf("package: %s, %.1f MiB\n", package.c_str(), fs::file_size(package) / 1048576.0);

  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    fs::remove_all(work);
    fs::create_directories(work / "ours");
    fs::create_directories(work / "tar");

    double readSeconds = 0, verifySeconds = 0, unpackSeconds = 0;
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    auto ours = measure([&] {
      close(pipefd[0]);
      auto t0 = Clock::now();
      std::string bytes = readFile(package);
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      auto t1 = Clock::now();
      auto ok = framework::updater::verifyMinisign(data, base64(readFile(sig)), base64(readFile(pub)));
      auto t2 = Clock::now();
      auto unpacked = ok ? framework::updater::extractPackage(data, work / "ours") : std::expected<void, std::string>();
      auto t3 = Clock::now();
      double times[3] = {std::chrono::duration<double>(t1 - t0).count(),
                         std::chrono::duration<double>(t2 - t1).count(),
                         std::chrono::duration<double>(t3 - t2).count()};
      if (write(pipefd[1], times, sizeof times) != sizeof times) return 3;
      if (!ok) std::fprintf(stderr, "verify: %s\n", ok.error().c_str());
      if (!unpacked) std::fprintf(stderr, "unpack: %s\n", unpacked.error().c_str());
      return ok && unpacked ? 0 : 2;
    });
    close(pipefd[1]);
    double times[3] = {0, 0, 0};
    if (read(pipefd[0], times, sizeof times) == sizeof times) {
      readSeconds = times[0];
      verifySeconds = times[1];
      unpackSeconds = times[2];
    }
    close(pipefd[0]);

    auto minisign = measure([&] { return exec({"minisign", "-V", "-q", "-m", package, "-p", pub, "-x", sig}); });
    auto tar = measure([&] { return exec({"tar", "-xzf", package, "-C", work / "tar"}); });

    report("updater: read + verify + unpack", ours);
    std::printf("%-34s %8.3f s\n", "  of which read file", readSeconds);
    std::printf("%-34s %8.3f s\n", "  of which verify", verifySeconds);
    std::printf("%-34s %8.3f s\n", "  of which unpack", unpackSeconds);
    report("minisign -V", minisign);
    report("tar -xzf", tar);
    if (ours.status || minisign.status || tar.status) return 1;
    auto [tarTop] = std::array{fs::directory_iterator(work / "tar")->path()};
    if (tally(work / "ours") != tally(tarTop)) {
      std::fprintf(stderr, "the updater and tar unpacked different trees\n");
      return 1;
    }
  }
  fs::remove_all(work);
  return 0;
}
