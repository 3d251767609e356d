#include "vessik/base/sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vessik::base {
namespace {

std::string hex(const Digest256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes, std::size_t piece) {
  Sha256 hasher;
  for (std::size_t at = 0; at < bytes.size(); at += piece) hasher.update(bytes.substr(at, piece));
  return hex(hasher.finish());
}

struct Vector {
  std::string text;
  const char* digest;
};

// FIPS 180-4 examples, and lengths around the 55/56/64-byte padding boundaries.
TEST(Sha256, GivesTheStandardDigestsInAnyPieces) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Vector& vector : vectors) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{5000}}) {
      EXPECT_EQ(sha256_hex(vector.text, piece), vector.digest)
          << vector.text.size() << " " << piece;
    }
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than a block).
TEST(HmacSha256, GivesTheRfcTags) {
  struct Case {
    std::string key;
    std::string data;
    const char* tag;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    HmacSha256 mac(c.key);
    mac.update(c.data.substr(0, 3));
    mac.update(c.data.substr(3));
    EXPECT_EQ(hex(mac.finish()), c.tag) << c.data;
  }
}

// The processor's SHA instructions, where it has them, give the portable code's state for any
// state and block.
TEST(Sha256, InstructionsAgreeWithThePortableCompression) {
  if (!cpu_has_sha_instructions()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint32_t, 8> portable{};
    for (auto& word : portable) word = next();
    std::array<unsigned char, 64> block{};
    for (auto& byte : block) byte = static_cast<unsigned char>(next() >> 24);
    std::array<std::uint32_t, 8> instructions = portable;
    sha256_compress_portable(portable, block.data());
    sha256_compress_instructions(instructions, block.data());
    ASSERT_EQ(portable, instructions) << round;
  }
}

}  // namespace
}  // namespace vessik::base
