// libFuzzer target: command messages as a page hands them to the bridge, the
// access decision on the URL and labels that come with them, and the
// document gate fed posts and load events in any order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/bridge/acl.h"
#include "framework/bridge/bridge.h"
#include "framework/bridge/document.h"

namespace {

using namespace framework::bridge;

void require(bool ok) {
  if (!ok) std::abort();
}

// Safe to evaluate: printable ASCII without '<'.
void requireScriptSafe(const std::string& script) {
  for (unsigned char c : script) require(c >= 0x20 && c < 0x7f && c != '<');
}

const framework::PermissionSet& permissions() {
  static const framework::PermissionSet set = [] {
    framework::PermissionSet s;
    framework::GrantEntry localMain{.local = true, .windows = {"main"}};
    for (const char* key : {"plugin:app|version", "plugin:process|exit", "plugin:dialog|message"})
      s.allowed[key] = {localMain};
    s.allowed["plugin:app|name"] = {
        localMain, framework::GrantEntry{.local = false, .remoteUrlPattern = "https://docs.example/*",
                                         .windows = {"docs-*"}}};
    s.denied["plugin:process|exit"] = {framework::GrantEntry{.local = true, .windows = {"main-denied"}}};
    return s;
  }();
  return set;
}

void message(std::string_view raw) {
  auto msg = parseMessage(raw);
  if (msg) {
    require(raw.size() <= kMaxMessageBytes);
    require(msg->id <= kMaxId);
    require(msg->args.is_object());
  }
  requireScriptSafe(refusalScript(raw));
  if (msg) requireScriptSafe(answerScript(msg->id, msg->args));
}

// url \n key \n window
void decision(std::string_view text) {
  auto cut = [&]() {
    auto nl = text.find('\n');
    std::string_view head = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return head;
  };
  std::string_view url = cut(), key = cut(), window = cut();
  Origin origin = originOf(url, localOrigin());
  require(origin.url == url);
  if (origin.local) require(url.starts_with("weft://localhost/"));
  auto granted = decide(permissions(), key, origin, window, window);
  if (!granted) {
    require(granted.error() == refusal(key));
    return;
  }
  require(!granted->empty());
  for (const auto& e : *granted) {
    if (e.local) require(origin.local && window == "main" && window != "main-denied");
    else require(!origin.local && url.starts_with("https://docs.example/") && window.starts_with("docs-"));
  }
  // Pages outside the prefixes a window can be granted get nothing there.
  auto prefixes = grantablePrefixes(permissions(), window, window, localOrigin());
  if (prefixes) {
    bool listed = false;
    for (const auto& p : *prefixes) listed = listed || url.starts_with(p);
    require(listed);
  }
}

// Each byte is a step: load events, or a post built from the bytes after it.
void gate(std::string_view ops) {
  DocumentGate g;
  const std::string nonces[] = {std::string(32, 'a'), std::string(32, '0') , "0123456789abcdef0123456789abcdef"};
  std::string bound, stale;
  std::uint64_t boundFor = 0;
  bool navigating = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    unsigned char op = static_cast<unsigned char>(ops[i]);
    const std::string& nonce = nonces[(op >> 3) % 3];
    switch (op & 7) {
      case 0: g.navigationStarted(); navigating = true; break;
      case 1: g.navigationEnded(); navigating = false; break;
      case 2:
        stale = g.challenge();
        g.committed("weft://localhost/" + std::to_string(i));
        navigating = false;
        require(g.away().size() <= kAwayDocuments);
        break;
      default: {
        std::string posted = (op & 7) == 3   ? nonce + kHello + g.challenge()
                             : (op & 7) == 4 ? nonce + kCall + "{}"
                             : (op & 7) == 5 ? nonce + kHello + stale
                                             : std::string(ops.substr(i + 1, 80));
        auto a = g.admit(posted);
        if (a.kind == DocumentGate::Kind::hello) {
          require(g.document() > 0 && boundFor != g.document());
          require(posted.substr(kNonceLength + 1) == g.challenge());
          bound = g.nonce();
          boundFor = g.document();
        }
        if (a.kind == DocumentGate::Kind::call) {
          require(boundFor == g.document() && a.document == g.document());
          require(posted.starts_with(bound + kCall) && a.message == std::string_view(posted).substr(kNonceLength + 1));
          require(a.navigating == navigating);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  message(text);
  decision(text);
  gate(text);
  return 0;
}
