#include "framework/end_signals.h"

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace framework {

namespace {

// The handler only writes a byte to a pipe; the event loop reads it on the
// main thread, where ending the app is safe.
int endSignalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(endSignalPipe[1], &byte, 1);
  errno = saved;
}

class EndSignals : public wxEventLoopSourceHandler {
 public:
  explicit EndSignals(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  void OnReadWaiting() override {
    char buf[64];
    while (::read(endSignalPipe[0], buf, sizeof buf) > 0) {
    }
    onEnd_();
  }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override {}

 private:
  std::function<void()> onEnd_;
};

}  // namespace

void watchEndSignals(std::function<void()> onEnd) {
  if (::pipe(endSignalPipe) != 0) return;
  for (int fd : endSignalPipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  static EndSignals* handler = new EndSignals(std::move(onEnd));
  if (!wxEventLoopBase::AddSourceForFD(endSignalPipe[0], handler, wxEVENT_SOURCE_INPUT)) return;
  struct sigaction action{};
  action.sa_handler = onEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace framework
