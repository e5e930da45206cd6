// The commands that need no window, called through a bridge as pages call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/context/app_context.h"
#include "framework/bridge/commands.h"
#include "framework/process/process.h"

namespace {

using namespace framework::bridge;

const Caller kMain{"weft://localhost/index.html", "main", "main"};

struct Harness {
  Bridge bridge;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::vector<Delivery> delivered;
  int id = 0;

  int exits = 0, restarts = 0;

  explicit Harness(const framework::Context& ctx) : bridge(ctx.permissions, localOrigin()) {
    framework::process::addCommands(bridge.commands(), [this] { ++exits; }, [this] { ++restarts; });
    addAppCommands(bridge.commands(), ctx);
    addPathCommands(bridge.commands(), [](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
      if (name == "appData") return "/home/u/Library/Application Support/marrowfen.quorvane";
      return std::unexpected("no folder named \"" + std::string(name) + "\"");
    });
    addEventCommands(bridge.commands(), hub, [this](const Delivery& d) { delivered.push_back(d); });
  }

  // The settled value, or the error text prefixed with "error: ".
  Json call(const std::string& cmd, Json args = Json::object()) {
    Json msg = {{"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}};
    std::string script;
    bridge.receive(msg.dump(), kMain, [&](std::string s) { script = std::move(s); });
    const std::string head = "window.__ipc&&window.__ipc.__reply(";
    Json parts = Json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
    if (!parts[1].get<bool>()) return "error: " + parts[2].get<std::string>();
    return parts[2];
  }
};

const framework::Context& context() {
  static const framework::Context ctx = *quorvane::makeContext();
  return ctx;
}

TEST(BridgeCommands, ApplicationFacts) {
  Harness h(context());
  EXPECT_EQ(h.call("plugin:app|name"), "Quorvane");
  EXPECT_EQ(h.call("plugin:app|version"), context().config.version);
  EXPECT_EQ(h.call("plugin:app|identifier"), "marrowfen.quorvane");
  EXPECT_EQ(h.call("plugin:app|bundle_type"), "app");
  EXPECT_EQ(h.call("plugin:app|framework_version"), std::string(frameworkVersion()));
  EXPECT_EQ(h.call("plugin:app|supports_multiple_windows"), false);
  EXPECT_EQ(h.call("plugin:app|register_listener"), "error: Command plugin:app|register_listener is not implemented");
}

TEST(BridgeCommands, ProcessCommandsUseTheApplicationsExitPath) {
  Harness h(context());
  EXPECT_EQ(h.call("plugin:process|exit"), nullptr);
  EXPECT_EQ(std::pair(h.exits, h.restarts), std::pair(1, 0));
  EXPECT_EQ(h.call("plugin:process|restart"), nullptr);
  EXPECT_EQ(std::pair(h.exits, h.restarts), std::pair(1, 1));
}

TEST(BridgeCommands, PathArithmetic) {
  Harness h(context());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string cmd;
    Json args;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"resolve_directory", {{"directory", "appData"}}, "/home/u/Library/Application Support/marrowfen.quorvane"},
      {"resolve_directory", {{"directory", "appData"}, {"path", "data/../x/"}},
       "/home/u/Library/Application Support/marrowfen.quorvane/x"},
      {"resolve_directory", {{"directory", "desktop"}}, "error: no folder named \"desktop\""},
      {"resolve_directory", {{"directory", 3}}, "error: argument \"directory\" is not a string"},
      {"resolve", {{"paths", {"/a/b", "../c", "d/"}}}, "/a/c/d"},
      {"resolve", {{"paths", {"/a", "/b"}}}, "/b"},
      {"resolve", {{"paths", {"x"}}}, cwd + "/x"},
      {"resolve", {{"paths", "x"}}, "error: argument \"paths\" is not an array of strings"},
      {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"normalize", {{"path", "a/.."}}, "."},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", Json::object(), "error: missing argument \"path\""},
      {"join", {{"paths", {"a", "b/", "../c.txt"}}}, "a/c.txt"},
      {"join", {{"paths", {"a", "/b"}}}, "a/b"},
      {"join", {{"paths", Json::array()}}, "."},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "/"}}, "error: path \"/\" has no parent folder"},
      {"dirname", {{"path", "file"}}, "error: path \"file\" has no parent folder"},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.profile"}}, "error: path \"/a/.profile\" has no extension"},
      {"extname", {{"path", "README"}}, "error: path \"README\" has no extension"},
      {"basename", {{"path", "/a/b.html"}}, "b.html"},
      {"basename", {{"path", "/a/b.html"}, {"ext", ".html"}}, "b"},
      {"basename", {{"path", "/a/.html"}, {"ext", ".html"}}, ".html"},
      {"basename", {{"path", "/a/dir/"}}, "dir"},
      {"basename", {{"path", "/"}}, "error: path \"/\" has no file name"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call("plugin:path|" + c.cmd, c.args), c.expected) << c.cmd << c.args;
}

TEST(BridgeCommands, EventsReachTheListeningWindowsUntilTheyLeave) {
  Harness h(context());
  Json first = h.call("plugin:event|listen", {{"event", "job:done"}, {"handler", 11}});
  Json second = h.call("plugin:event|listen", {{"event", "job:done"}, {"handler", 12}});
  ASSERT_TRUE(first.is_number_unsigned()) << first;
  ASSERT_TRUE(second.is_number_unsigned()) << second;
  // A page of another window, registered directly (the bridge refuses it calls).
  ASSERT_TRUE(h.hub->listen("job:done", "other", 1, 5).has_value());

  EXPECT_EQ(h.call("plugin:event|emit", {{"event", "job:done"}, {"payload", {{"n", "</script>\u2028"}}}}), nullptr);
  ASSERT_EQ(h.delivered.size(), 3u);
  EXPECT_EQ(h.delivered[0].window, "main");
  Json ev = {{"event", "job:done"}, {"id", first}, {"payload", {{"n", "</script>\u2028"}}}};
  EXPECT_EQ(h.delivered[0].script, "window.__ipc&&window.__ipc.__event(11," + scriptJson(ev) + ");");
  EXPECT_EQ(h.delivered[2].window, "other");

  h.delivered.clear();
  EXPECT_EQ(h.call("plugin:event|emit_to", {{"target", "other"}, {"event", "job:done"}}), nullptr);
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.delivered[0].window, "other");
  EXPECT_NE(h.delivered[0].script.find("\"payload\":null"), std::string::npos);

  h.delivered.clear();
  EXPECT_EQ(h.call("plugin:event|unlisten", {{"event", "job:done"}, {"eventId", first}}), nullptr);
  h.hub->forgetWindow("other");
  h.call("plugin:event|emit", {{"event", "job:done"}});
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_NE(h.delivered[0].script.find("__event(12,"), std::string::npos);

  // A page that left may come back from the back/forward cache: its
  // listeners hear nothing while it is away, and again as the document it is
  // once back; a page that cannot come back loses them.
  h.delivered.clear();
  h.hub->left("main", {0});
  h.call("plugin:event|emit", {{"event", "job:done"}});
  EXPECT_TRUE(h.delivered.empty());
  h.hub->back("main", 0, 3);
  h.call("plugin:event|emit", {{"event", "job:done"}});
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.delivered[0].document, 3u);
  h.delivered.clear();
  h.hub->left("main", {0});
  h.hub->back("main", 0, 4);
  h.call("plugin:event|emit", {{"event", "job:done"}});
  EXPECT_TRUE(h.delivered.empty());

  for (const char* bad : {"", "has space", "quote\"", "</script>"})
    EXPECT_EQ(h.call("plugin:event|emit", {{"event", bad}}).get<std::string>().rfind("error: invalid event name", 0), 0u)
        << bad;
  EXPECT_EQ(h.call("plugin:event|listen", {{"event", "e"}, {"handler", -1}}),
            "error: argument \"handler\" is not an id");
  EXPECT_EQ(h.call("plugin:event|emit_to", {{"event", "e"}}), "error: missing argument \"target\"");
}

}  // namespace
