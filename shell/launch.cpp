#include "shell/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "framework/os/fd.h"
#include "framework/os/utf8.h"

namespace quorvane {

namespace fs = std::filesystem;
using framework::os::Fd;

namespace {

std::string pathText(const fs::path& p) { return framework::os::lossyUtf8(p.native()); }

}  // namespace

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !framework::os::validUtf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::expected<LaunchValues, std::string> resolveLaunch(const EnvLookup& env,
                                                       const std::optional<fs::path>& resourceDir) {
  const auto runtimeDir = env("RUNTIME_DIR");
  const std::optional<fs::path> resources =
      resourceDir ? std::optional<fs::path>(*resourceDir / "resources") : std::nullopt;
  auto inResources = [&](std::string_view rel, std::string_view suffix) {
    return pathText(*resources / (std::string(rel) + std::string(suffix)));
  };

  LaunchValues v;
  if (runtimeDir) {
    v.runtimeDir = *runtimeDir;
    v.script = "dist/server.mjs";
    v.node = env("NODE_BIN").value_or("node");
    v.whisper = env("WHISPER_BIN").value_or("whisper-cli");
    v.ffmpeg = env("FFMPEG_BIN").value_or("ffmpeg");
    if (auto t = env("TAPWELL_BIN"))
      v.tapwell = *t;
    else if (resources)
      v.tapwell = inResources("bin/tapwell", "");
    return v;
  }
  if (!resources) return std::unexpected("resource dir not found");
  v.runtimeDir = *resources / "runtime";
  v.script = "server.mjs";
  v.node = inResources("bin/node", kExeSuffix);
  v.whisper = inResources("bin/whisper-cli", kExeSuffix);
  v.ffmpeg = inResources("bin/ffmpeg", kExeSuffix);
  v.tapwell = env("TAPWELL_BIN").value_or(inResources("bin/tapwell", ""));
  return v;
}

std::expected<std::uint16_t, std::string> pickPort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected("bind ephemeral port: " + systemError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("bind ephemeral port: " + systemError(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("failed to read the listener address: " + systemError(errno));
  return ntohs(addr.sin_port);
}

std::string makeToken() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

// Whether dir is a folder (not a link) of this user that nobody else may enter.
bool privateFolder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::expected<fs::path, std::string> dataFolder(const std::expected<fs::path, std::string>& appDataDir,
                                                std::string_view identifier) {
  if (appDataDir) return *appDataDir / "data";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A name another user can guess: theirs, a link or open to others, it is passed by.
  const fs::path own = tmp / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  if ((::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) && privateFolder(own)) return own / "data";
  std::string pattern = (tmp / (std::string(identifier) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(systemError(errno));
  return fs::path(pattern) / "data";
}

std::vector<std::pair<std::string, std::string>> serverEnv(const LaunchValues& launch, std::uint16_t port,
                                                           const std::string& token, const fs::path& data) {
  return {
      {"PORT", std::to_string(port)},
      {"AUTH_TOKEN", token},
      {"APP_DATA", data.native()},
      {"WHISPER_BIN", launch.whisper},
      {"FFMPEG_BIN", launch.ffmpeg},
      {"TAPWELL_BIN", launch.tapwell},
      {"SHELL_MANAGED", "1"},
  };
}

std::string startUrl(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

}  // namespace quorvane
