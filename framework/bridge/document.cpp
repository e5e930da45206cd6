/*
 * Decides for each post whether it is an announcement, a call or something to drop. committed()
 * numbers the new document and makes its challenge, admit() binds a nonce on the matching hello,
 * and from then on calls are accepted by that nonce until the next commit.
 */
#include "framework/bridge/document.h"

#include <algorithm>
#include <random>

namespace framework::bridge {
namespace {

bool isHex(std::string_view text) {
  return text.size() == kNonceLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string randomHex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  while (out.size() < kNonceLength) {
    auto bits = random();
    // Each draw supplies up to eight digits, lowest four bits first.
    for (int i = 0; i < 8 && out.size() < kNonceLength; ++i, bits >>= 4) out += kDigits[bits & 15];
  }
  return out;
}

}  // namespace

void DocumentGate::committed(std::string url) {
  // Only a document that announced itself can be recognized later, so others are not kept. The
  // ninth entry pushes out the oldest.
  if (!nonce_.empty()) {
    away_.emplace_back(std::move(nonce_), document_);
    if (away_.size() > kAwayDocuments) away_.pop_front();
  }
  ++document_;
  url_ = std::move(url);
  nonce_.clear();
  challenge_ = randomHex();
  navigating_ = false;
}

std::vector<std::uint64_t> DocumentGate::away() const {
  std::vector<std::uint64_t> documents;
  for (const auto& [nonce, document] : away_) documents.push_back(document);
  return documents;
}

DocumentGate::Admission DocumentGate::admit(std::string_view posted) {
  Admission a;
  // Requiring more than the nonce's length makes the kind character and the substr() below valid.
  if (posted.size() <= kNonceLength || !isHex(posted.substr(0, kNonceLength))) return a;
  std::string_view nonce = posted.substr(0, kNonceLength);
  std::string_view rest = posted.substr(kNonceLength + 1);
  switch (posted[kNonceLength]) {
    case kHello: {
      if (document_ == 0 || !nonce_.empty() || rest != challenge_) return a;
      nonce_ = nonce;
      a.kind = Kind::hello;
      a.document = document_;
      // A returning document announces the nonce it had before. Its entry is erased because the
      // next commit stores that nonce again under the new number.
      auto back = std::ranges::find(away_, nonce, [](const auto& entry) { return std::string_view(entry.first); });
      if (back != away_.end()) {
        a.returned = back->second;
        away_.erase(back);
      }
      return a;
    }
    case kCall:
      if (nonce_.empty() || nonce != nonce_) return a;
      a.kind = Kind::call;
      a.document = document_;
      a.message = rest;
      a.navigating = navigating_;
      return a;
    default:
      return a;
  }
}

}  // namespace framework::bridge
