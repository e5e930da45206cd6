// Which document in a web view's top frame may call, and which one an answer
// is for. Fed by the view's load events and by what the bridge's own script
// posts from its isolated world (the page cannot post there). At each commit
// the window hands the committed document alone a fresh challenge; the
// document answers it with a random nonce (its announcement) and prefixes
// every call with that nonce. Calls are judged by the URL of the last
// committed document, never by a load in flight; a nonce of a document that
// is gone matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::bridge {

inline constexpr std::size_t kNonceLength = 32;  // lower-case hex, as the challenge
// A post is the nonce, then one of these, then the challenge or the call's
// message text: nothing the page hands over can be taken for an announcement.
inline constexpr char kHello = 'h';
inline constexpr char kCall = 'c';
// Documents that left but may come back from the back/forward cache, kept
// per view (WebKit caches fewer).
inline constexpr std::size_t kAwayDocuments = 8;

class DocumentGate {
 public:
  // A navigation of the top frame began; every call is refused until it ends.
  void navigationStarted() { navigating_ = true; }
  // A document is in the top frame, a new one or one back from the
  // back/forward cache: the one before has left, and its nonce counts no more.
  void committed(std::string url);
  // The load finished or failed, maybe without a new document.
  void navigationEnded() { navigating_ = false; }

  enum class Kind { hello, call, drop };
  struct Admission {
    Kind kind = Kind::drop;
    std::uint64_t document = 0;
    std::string_view message;  // a call's message text, a view into the post
    bool navigating = false;   // a call to refuse: a navigation is pending
    // A hello from a document that had left and is back: its number then.
    std::optional<std::uint64_t> returned;
  };
  // One post from the bridge's script. An announcement counts once per
  // commit and only with that commit's challenge; a call only with the nonce
  // so announced. Anything else is dropped: nobody is waiting for an answer.
  Admission admit(std::string_view posted);

  // Counts commits; 0 before the first.
  std::uint64_t document() const { return document_; }
  const std::string& url() const { return url_; }
  // The current document's nonce once it has announced it; else empty.
  const std::string& nonce() const { return nonce_; }
  // What the current document announces its nonce with; empty before the
  // first commit. Only the window may hand it over, and only to the document
  // it just committed.
  const std::string& challenge() const { return challenge_; }
  // The documents that left after announcing, oldest first: they may come back.
  std::vector<std::uint64_t> away() const;

 private:
  std::uint64_t document_ = 0;
  std::string url_;
  std::string nonce_;
  std::string challenge_;
  std::deque<std::pair<std::string, std::uint64_t>> away_;  // nonce, document
  bool navigating_ = false;
};

}  // namespace framework::bridge
