#include "framework/bridge/document.h"

#include <algorithm>

namespace framework::bridge {
namespace {

bool isNonce(std::string_view text) {
  return text.size() == kNonceLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void DocumentGate::committed(std::string url) {
  ++document_;
  url_ = std::move(url);
  nonce_.clear();
  navigating_ = false;
}

DocumentGate::Admission DocumentGate::admit(std::string_view posted) {
  Admission a;
  if (posted.size() < kNonceLength || !isNonce(posted.substr(0, kNonceLength))) return a;
  std::string_view nonce = posted.substr(0, kNonceLength);
  std::string_view message = posted.substr(kNonceLength);
  if (message.empty()) {
    // Only the first announcement after a commit counts.
    if (document_ == 0 || !nonce_.empty()) return a;
    nonce_ = nonce;
    a.kind = Kind::hello;
    a.document = document_;
    return a;
  }
  if (nonce_.empty() || nonce != nonce_) return a;
  a.kind = Kind::call;
  a.document = document_;
  a.message = message;
  a.navigating = navigating_;
  return a;
}

}  // namespace framework::bridge
