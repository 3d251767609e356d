#include "vessik/base/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vessik::base {
namespace {

std::string md5_in_pieces(std::string_view bytes, std::size_t piece) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Md5 hasher;
  for (std::size_t at = 0; at < bytes.size(); at += piece) hasher.update(bytes.substr(at, piece));
  std::string out;
  for (unsigned char byte : hasher.finish()) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// RFC 1321's examples, and lengths around the 55/56/64-byte padding boundaries (digests from
// the interpreter's _md5).
TEST(Md5, GivesTheStandardDigestsInAnyPieces) {
  struct Vector {
    std::string text;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(md5_hex(vector.text), vector.digest) << vector.text.size();
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{5000}}) {
      EXPECT_EQ(md5_in_pieces(vector.text, piece), vector.digest)
          << vector.text.size() << " " << piece;
    }
  }
}

}  // namespace
}  // namespace vessik::base
