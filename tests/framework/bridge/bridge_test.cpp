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
// the bridge's script feed it, including a page on its way out and one back
// from the back/forward cache. In posts, "@" stands for the challenge of the
// current commit and "^" for the one before.
TEST(BridgeCore, OnlyTheCommittedDocumentCallsAndOnlyWhenNoNavigationIsPending) {
  const std::string first(32, 'a'), second(32, 'b');
  const std::string msg = R"({"id":1,"cmd":"plugin:app|version","args":{}})";
  using Kind = DocumentGate::Kind;
  struct Step {
    std::string what;  // "start", "commit URL", "end", or a post
    Kind kind = Kind::drop;
    std::uint64_t document = 0;
    bool navigating = false;
    std::optional<std::uint64_t> returned = std::nullopt;
    std::string message = R"({"id":1,"cmd":"plugin:app|version","args":{}})";
  };
  const std::vector<Step> steps = {
      {first + "h", Kind::drop},                      // no document yet
      {first + "c" + msg, Kind::drop},
      {"commit weft://localhost/index.html"},
      {first + "c" + msg, Kind::drop},                // not announced yet
      {first, Kind::drop},                            // a nonce alone announces nothing
      {first + "h" + std::string(32, 'f'), Kind::drop},  // not this commit's challenge
      {first + "c@", Kind::drop},
      {first + "h@", Kind::hello, 1},
      {second + "h@", Kind::drop},                    // a second announcement counts for nothing
      {first + "h@", Kind::drop},
      {second + "c" + msg, Kind::drop},
      {first + "c" + msg, Kind::call, 1},
      {first + "c", Kind::call, 1, false, std::nullopt, ""},  // empty text is a call, answered as such
      {first + "x" + msg, Kind::drop},
      {"start"},
      {first + "c" + msg, Kind::call, 1, true},       // still there, but leaving: refuse
      {"end"},                                        // stopped, no new document
      {first + "c" + msg, Kind::call, 1},
      {"start"},
      {"commit http://127.0.0.1:41777/"},
      {first + "c" + msg, Kind::drop},                // the old document is gone
      {first + "h^", Kind::drop},                     // the old challenge
      {second + "h@", Kind::hello, 2},
      {second + "c" + msg, Kind::call, 2},
      {"commit weft://localhost/index.html"},         // back to the first page, from the cache
      {second + "c" + msg, Kind::drop},
      {first + "c" + msg, Kind::drop},                // bound again only by the new challenge
      {first + "h@", Kind::hello, 3, false, 1},
      {first + "c" + msg, Kind::call, 3},
      {std::string(32, 'B') + "c" + msg, Kind::drop},  // not lower-case hex
      {first.substr(1) + "c" + msg, Kind::drop},
      {"", Kind::drop},
  };
  DocumentGate gate;
  std::string before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what.substr(0, 60));
    if (step.what == "start") { gate.navigationStarted(); continue; }
    if (step.what == "end") { gate.navigationEnded(); continue; }
    if (step.what.starts_with("commit ")) {
      before = gate.challenge();
      gate.committed(step.what.substr(7));
      EXPECT_EQ(gate.challenge().size(), kNonceLength);
      EXPECT_NE(gate.challenge(), before);
      continue;
    }
    std::string posted = step.what;
    if (posted.ends_with("@")) posted = posted.substr(0, posted.size() - 1) + gate.challenge();
    if (posted.ends_with("^")) posted = posted.substr(0, posted.size() - 1) + before;
    auto a = gate.admit(posted);
    EXPECT_EQ(a.kind, step.kind);
    if (a.kind == Kind::drop) continue;
    EXPECT_EQ(a.document, step.document);
    EXPECT_EQ(a.navigating, step.navigating);
    EXPECT_EQ(a.returned, step.returned);
    if (a.kind == Kind::call) {
      EXPECT_EQ(a.message, step.message);
    }
  }
  EXPECT_EQ(gate.document(), 3u);
  EXPECT_EQ(gate.url(), "weft://localhost/index.html");
  EXPECT_EQ(gate.nonce(), first);
  EXPECT_EQ(gate.away(), std::vector<std::uint64_t>{2});

  // Only the last few documents that left can come back as themselves.
  std::vector<std::string> later;
  for (std::size_t i = 0; i < kAwayDocuments; ++i) {
    gate.committed("weft://localhost/" + std::to_string(i));
    later.push_back(std::string(31, 'd') + "0123456789abcdef"[i]);
    EXPECT_EQ(gate.admit(later.back() + "h" + gate.challenge()).kind, Kind::hello);
  }
  gate.committed("weft://localhost/index.html");
  EXPECT_EQ(gate.away().size(), kAwayDocuments);
  EXPECT_EQ(gate.admit(first + "h" + gate.challenge()).returned, std::nullopt);  // fell out
  gate.committed("weft://localhost/index.html");
  EXPECT_EQ(gate.admit(later[1] + "h" + gate.challenge()).returned, 5u);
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
