// The asset store on inputs the build never produces: large pages and
// damaged streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "framework/context/context.h"

namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, DecodesPagesLargerThanOneOutputChunk) {
  // Incompressible bytes, so the decoder has to hand out many chunks.
  std::string page(200'000, '\0');
  std::mt19937 rng(7);
  for (auto& c : page) c = static_cast<char>(rng());
  auto packed = compress(page);

  framework::Assets assets({{"/big.bin", packed.data(), packed.size()}});
  auto back = assets.get("/big.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
}

TEST(Assets, UnknownKeysAndDamagedStreamsGiveNothing) {
  auto packed = compress(std::string(5000, 'a') + "end");
  auto truncated = std::vector<std::uint8_t>(packed.begin(), packed.end() - 2);
  auto trailing = packed;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};

  framework::Assets assets({
      {"/ok", packed.data(), packed.size()},
      {"/truncated", truncated.data(), truncated.size()},
      {"/trailing", trailing.data(), trailing.size()},
      {"/garbage", garbage.data(), garbage.size()},
  });
  EXPECT_TRUE(assets.get("/ok"));
  for (const char* key : {"/truncated", "/trailing", "/garbage", "/missing", "ok", "/OK"}) {
    EXPECT_FALSE(assets.get(key)) << key;
  }
  EXPECT_EQ(assets.keys(), (std::vector<std::string>{"/ok", "/truncated", "/trailing", "/garbage"}));
}

}  // namespace
