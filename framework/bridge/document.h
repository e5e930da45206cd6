// Which document in a web view's top frame may call, and which one an answer
// is for. Fed by the view's load events and by what the bridge's own script
// posts from its isolated world (the page cannot post there): a document
// first announces a random nonce, then prefixes every call with it. Calls are
// judged by the URL of the last committed document, never by a load in
// flight; a nonce of a document that is gone matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace framework::bridge {

inline constexpr std::size_t kNonceLength = 32;  // lower-case hex

class DocumentGate {
 public:
  // A navigation of the top frame began; every call is refused until it ends.
  void navigationStarted() { navigating_ = true; }
  // A new document is in the top frame: the one before is gone.
  void committed(std::string url);
  // The load finished or failed, maybe without a new document.
  void navigationEnded() { navigating_ = false; }

  enum class Kind { hello, call, drop };
  struct Admission {
    Kind kind = Kind::drop;
    std::uint64_t document = 0;
    std::string_view message;  // a call's message text, a view into the post
    bool navigating = false;   // a call to refuse: a navigation is pending
  };
  // One post from the bridge's script: the nonce alone (its first post) or
  // the nonce followed by a message. Anything else, and any nonce but the
  // current document's, is dropped: nobody is waiting for an answer.
  Admission admit(std::string_view posted);

  // Counts committed documents; 0 before the first.
  std::uint64_t document() const { return document_; }
  const std::string& url() const { return url_; }
  // The current document's nonce once it has announced it; else empty.
  const std::string& nonce() const { return nonce_; }

 private:
  std::uint64_t document_ = 0;
  std::string url_;
  std::string nonce_;
  bool navigating_ = false;
};

}  // namespace framework::bridge
