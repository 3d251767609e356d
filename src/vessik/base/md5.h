// MD5 (RFC 1321) in C++: the digests that name source files and their texts in the caches are
// computed without a call into the interpreter per piece (the interpreter's _md5 gives the same
// digests). MD5 serves as a fingerprint here, never as a security measure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vessik/base/block_hash.h"

namespace vessik::base {

class Md5 {
 public:
  Md5();
  void update(std::string_view bytes);
  std::array<unsigned char, 16> finish();  // the digest; the object is spent afterwards

 private:
  void compress(const unsigned char* block);
  std::array<std::uint32_t, 4> state_;
  BlockFeed feed_;
};

// hashlib.md5(bytes).hexdigest().
std::string md5_hex(std::string_view bytes);

}  // namespace vessik::base
