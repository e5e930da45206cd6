// Stands in for the window in page-script tests: one message from the page on
// standard input, the answer script on standard output. The bridge, the
// permission set and the window-free commands are the real ones; the dialog
// is a fake that reports on standard error and answers OK.
//   bridge_echo --scripts WINDOW     prints {"page": ..., "bridge": ..., "bind":
//                                    ...}: the scripts for the page's world and
//                                    for the bridge's world of a page in WINDOW,
//                                    and the window's challenge "e..." to it
//   bridge_echo PAGE_URL WINDOW      answers one message
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "shell/context/app_context.h"
#include "framework/bridge/commands.h"
#include "framework/bridge/document.h"
#include "framework/bridge/page_script.h"
#include "framework/dialog/dialog.h"

using namespace framework::bridge;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bridge_echo --scripts WINDOW | bridge_echo PAGE_URL WINDOW\n";
    return 64;
  }
  auto ctx = quorvane::makeContext();
  if (!ctx) {
    std::cerr << ctx.error() << "\n";
    return 1;
  }
  Bridge bridge(ctx->permissions, localOrigin());
  if (std::string(argv[1]) == "--scripts") {
    std::cout << Json{{"page", std::string(ipcScript()) + std::string(framework::dialog::pageScript())},
                      {"bridge", bridgeScript(bridge.grantablePrefixes(argv[2], argv[2]))},
                      {"bind", bindScript(std::string(kNonceLength, 'e'))}}
                     .dump();
    return 0;
  }
  addAppCommands(bridge.commands(), *ctx);
  addPathCommands(bridge.commands(), [](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no folder named " + std::string(name));
  });
  addEventCommands(bridge.commands(), std::make_shared<EventHub>(), [](const Delivery&) {});
  bridge.commands().add("plugin:dialog|message", [](const Json& args, const CallContext&) -> Result {
    std::cerr << "dialog " << args.dump() << "\n";
    return true;
  });

  std::string message(std::istreambuf_iterator<char>(std::cin), {});
  bridge.receive(message, Caller{argv[1], argv[2], argv[2]}, [](std::string script) { std::cout << script << "\n"; });
  return 0;
}
