// Messages from pages through the bridge: validation, access decision,
// dispatch and the answer scripts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/bridge/bridge.h"
#include "framework/bridge/document.h"
#include "shell/context/permissions.h"

namespace {

using namespace framework::bridge;

const Caller kLocalMain{"weft://localhost/index.html", "main", "main"};
const Caller kStartUrl{"http://127.0.0.1:41777/?token=6f1c2a9e-3b1d-4c55-9a0e-1f2e3d4c5b6a", "main", "main"};

// A parsed answer script: window.__ipc&&window.__ipc.__reply(ID,OK,PAYLOAD);
struct Answer {
  std::optional<std::uint64_t> id;
  bool ok = false;
  Json payload;
};

Answer parseAnswer(const std::string& script) {
  const std::string head = "window.__ipc&&window.__ipc.__reply(";
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(");")) << script;
  std::string inner = script.substr(head.size(), script.size() - head.size() - 2);
  Json parts = Json::parse("[" + inner + "]");  // id, ok and payload are JSON values
  Answer a;
  if (!parts[0].is_null()) a.id = parts[0].get<std::uint64_t>();
  a.ok = parts[1].get<bool>();
  a.payload = parts[2];
  return a;
}

struct Fixture {
  Bridge bridge{quorvane::permissions(), localOrigin()};
  int runs = 0;
  Fixture() {
    bridge.commands().add("plugin:app|version", [this](const Json&, const CallContext& ctx) -> Result {
      ++runs;
      EXPECT_EQ(ctx.grants.size(), 1u);
      return "0.2.5";
    });
  }
  std::vector<Answer> call(std::string_view raw, const Caller& caller = kLocalMain) {
    std::vector<Answer> answers;
    bridge.receive(raw, caller, [&](std::string s) { answers.push_back(parseAnswer(s)); });
    return answers;
  }
};

TEST(BridgeCore, GrantedCallRunsItsHandlerAndResolves) {
  Fixture f;
  auto answers = f.call(R"({"id":7,"cmd":"plugin:app|version","args":{}})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 7u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].payload, "0.2.5");
  EXPECT_EQ(f.runs, 1);
}

TEST(BridgeCore, RefusedCallRejectsWithTheExactTextAndRunsNothing) {
  Fixture f;
  for (const Caller& caller : {kStartUrl, Caller{"weft://localhost/", "other", "other"}}) {
    auto answers = f.call(R"({"id":3,"cmd":"plugin:app|version","args":{}})", caller);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, 3u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].payload, "Command plugin:app|version not allowed by ACL");
  }
  // Refusal comes before the lookup: a key nobody handles reads the same.
  auto outside = f.call(R"({"id":4,"cmd":"plugin:window|set_title","args":{"title":"x"}})");
  EXPECT_EQ(outside.at(0).payload, "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(f.runs, 0);
}

TEST(BridgeCore, MalformedMessagesGetAnErrorAnswerAndRunNothing) {
  struct Case {
    std::string raw;
    std::optional<std::uint64_t> id;  // the id the error answer carries
    std::string error;
  };
  const std::string huge =
      R"({"id":1,"cmd":"plugin:app|version","args":{"pad":")" + std::string(kMaxMessageBytes, 'x') + "\"}}";
  const std::vector<Case> cases = {
      {"", std::nullopt, "not JSON"},
      {"plugin:app|version", std::nullopt, "not JSON"},
      {R"({"id":1,"cmd":"plugin:app|version","args":{}} trailing)", std::nullopt, "not JSON"},
      {"{\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":{\"s\":\"\xff\"}}", std::nullopt, "not JSON"},
      {R"([1,"plugin:app|version",{}])", std::nullopt, "not a JSON object"},
      {R"("plugin:app|version")", std::nullopt, "not a JSON object"},
      {R"({"cmd":"plugin:app|version","args":{}})", std::nullopt, "missing \"id\""},
      {R"({"id":"1","cmd":"plugin:app|version","args":{}})", std::nullopt, "\"id\" is not an integer from 0 to 2^53-1"},
      {R"({"id":-1,"cmd":"plugin:app|version","args":{}})", std::nullopt, "\"id\" is not an integer from 0 to 2^53-1"},
      {R"({"id":1.5,"cmd":"plugin:app|version","args":{}})", std::nullopt, "\"id\" is not an integer from 0 to 2^53-1"},
      {R"({"id":9007199254740992,"cmd":"plugin:app|version","args":{}})", std::nullopt,
       "\"id\" is not an integer from 0 to 2^53-1"},
      {R"({"id":2,"cmd":"plugin:app|version","args":{},"extra":true})", 2, "unknown field \"extra\""},
      {R"({"id":2,"args":{}})", 2, "missing \"cmd\""},
      {R"({"id":2,"cmd":["plugin:app|version"],"args":{}})", 2, "\"cmd\" is not a string"},
      {R"({"id":2,"cmd":"plugin:app|version"})", 2, "missing \"args\""},
      {R"({"id":2,"cmd":"plugin:app|version","args":[]})", 2, "\"args\" is not an object"},
      {R"({"id":2,"cmd":"plugin:app|version","args":null})", 2, "\"args\" is not an object"},
      {huge, std::nullopt, "larger than 1048576 bytes"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto answers = f.call(c.raw);
    ASSERT_EQ(answers.size(), 1u) << c.raw.substr(0, 80);
    EXPECT_EQ(answers[0].id, c.id) << c.raw.substr(0, 80);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].payload, "invalid command message: " + c.error) << c.raw.substr(0, 80);
  }
  EXPECT_EQ(f.runs, 0);
  // Just under the cap is still a message.
  std::string fits = R"({"id":1,"cmd":"plugin:app|version","args":{"pad":""}})";
  fits.insert(fits.size() - 3, kMaxMessageBytes - fits.size(), 'x');
  ASSERT_EQ(fits.size(), kMaxMessageBytes);
  EXPECT_TRUE(f.call(fits).at(0).ok);
}

TEST(BridgeCore, HandlerOutcomesAllReachThePageOnce) {
  Bridge bridge{quorvane::permissions(), localOrigin()};
  std::optional<Reply> parked;
  bridge.commands().add("plugin:app|name", [](const Json&, const CallContext&) -> Result {
    return std::unexpected("no name today");
  });
  bridge.commands().add("plugin:app|identifier", [](const Json& args, const CallContext&) -> Result {
    return args.at("missing").get<std::string>();  // throws
  });
  bridge.commands().addAsync("plugin:dialog|message", [&](const Json&, const CallContext&, Reply reply) {
    parked = std::move(reply);
  });
  bridge.commands().addAsync("plugin:dialog|open", [](const Json&, const CallContext&, Reply) {});

  std::vector<Answer> answers;
  auto send = [&](std::string s) { answers.push_back(parseAnswer(s)); };
  auto msg = [](int id, std::string cmd) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", Json::object()}}.dump();
  };

  bridge.receive(msg(1, "plugin:app|name"), kLocalMain, send);
  bridge.receive(msg(2, "plugin:app|identifier"), kLocalMain, send);
  bridge.receive(msg(3, "plugin:tray|new"), kLocalMain, send);
  bridge.receive(msg(4, "plugin:dialog|open"), kLocalMain, send);  // drops its reply
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].payload, "no name today");
  EXPECT_TRUE(answers[1].payload.get<std::string>().starts_with("Command plugin:app|identifier failed: "));
  EXPECT_EQ(answers[2].payload, "Command plugin:tray|new is not implemented");
  EXPECT_EQ(answers[3].payload, "Command plugin:dialog|open ended without an answer");
  for (const auto& a : answers) EXPECT_FALSE(a.ok);

  bridge.receive(msg(5, "plugin:dialog|message"), kLocalMain, send);
  ASSERT_EQ(answers.size(), 4u);  // waiting for the user
  ASSERT_TRUE(parked.has_value());
  std::thread([r = *parked] { r(true); r(false); }).join();  // a second reply is ignored
  parked.reset();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[4].id, 5u);
  EXPECT_TRUE(answers[4].ok);
  EXPECT_EQ(answers[4].payload, true);
}

TEST(BridgeCore, NavigatingPagesGetTheRefusalForWhateverTheyAsk) {
  auto a = parseAnswer(refusalScript(R"({"id":9,"cmd":"plugin:process|exit","args":{}})"));
  EXPECT_EQ(a.id, 9u);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Command plugin:process|exit not allowed by ACL");
  auto bad = parseAnswer(refusalScript(R"({"id":9,"cmd":"plugin:process|exit"})"));
  EXPECT_EQ(bad.payload, "invalid command message: missing \"args\"");
}

// The window's view of its top frame, fed the way WebKit's load events and
// the bridge's script feed it, including a page on its way out.
TEST(BridgeCore, OnlyTheCommittedDocumentCallsAndOnlyWhenNoNavigationIsPending) {
  const std::string first(32, 'a'), second(32, 'b');
  const std::string msg = R"({"id":1,"cmd":"plugin:app|version","args":{}})";
  using Kind = DocumentGate::Kind;
  struct Step {
    std::string what;  // "start", "commit URL", "end", or a post
    Kind kind = Kind::drop;
    std::uint64_t document = 0;
    bool navigating = false;
  };
  const std::vector<Step> steps = {
      {first, Kind::drop},                            // no document yet
      {first + msg, Kind::drop},
      {"commit weft://localhost/index.html"},
      {first + msg, Kind::drop},                      // not announced yet
      {first, Kind::hello, 1},
      {second, Kind::drop},                           // a second announcement counts for nothing
      {second + msg, Kind::drop},
      {first + msg, Kind::call, 1},
      {"start"},
      {first + msg, Kind::call, 1, true},             // still there, but leaving: refuse
      {"end"},                                        // stopped, no new document
      {first + msg, Kind::call, 1},
      {"start"},
      {"commit http://127.0.0.1:41777/"},
      {first + msg, Kind::drop},                      // the old document is gone
      {second, Kind::hello, 2},
      {second + msg, Kind::call, 2},
      {std::string(32, 'B') + msg, Kind::drop},       // not lower-case hex
      {second.substr(1) + msg, Kind::drop},
      {"", Kind::drop},
  };
  DocumentGate gate;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what.substr(0, 60));
    if (step.what == "start") { gate.navigationStarted(); continue; }
    if (step.what == "end") { gate.navigationEnded(); continue; }
    if (step.what.starts_with("commit ")) { gate.committed(step.what.substr(7)); continue; }
    auto a = gate.admit(step.what);
    EXPECT_EQ(a.kind, step.kind);
    if (a.kind == Kind::drop) continue;
    EXPECT_EQ(a.document, step.document);
    EXPECT_EQ(a.navigating, step.navigating);
    if (a.kind == Kind::call) EXPECT_EQ(a.message, msg);
  }
  EXPECT_EQ(gate.document(), 2u);
  EXPECT_EQ(gate.url(), "http://127.0.0.1:41777/");
  EXPECT_EQ(gate.nonce(), second);
}

TEST(BridgeCore, ScriptJsonKeepsHostileTextInsideItsString) {
  const std::vector<std::string> hostile = {
      "\");alert(1);(\"",
      "'); alert(1); ('",
      "</script><script>alert(1)</script>",
      "line\u2028separator\u2029paragraph",
      "back\\slash\n\r\t\b\f",
      std::string("nul\0inside", 10),
      "\U0001F600 and caf\u00e9",
      "<!-- -->",
  };
  for (const auto& s : hostile) {
    std::string text = scriptJson(s);
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
    EXPECT_EQ(Json::parse(text), s);
    std::string script = answerScript(1, s);
    EXPECT_EQ(parseAnswer(script).payload, s);
  }
  // Invalid UTF-8 from native text becomes U+FFFD instead of throwing.
  EXPECT_EQ(Json::parse(scriptJson(std::string("a\xff" "b"))), "a\xef\xbf\xbd" "b");
}

}  // namespace
