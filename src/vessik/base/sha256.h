// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) in C++: the tags of the engine's caches are
// computed without a call into the interpreter per piece (the interpreter's _sha256 gives the same
// digests).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vessik/base/block_hash.h"

namespace vessik::base {

using Digest256 = std::array<unsigned char, 32>;

// One block (64 bytes) into the state, portably and with the processor's SHA instructions
// (x86-64 SHA extensions; only called where cpu_has_sha_instructions()). Sha256 takes the second
// where the processor has them: both give the same state.
void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const unsigned char* block);
void sha256_compress_instructions(std::array<std::uint32_t, 8>& state, const unsigned char* block);
bool cpu_has_sha_instructions();

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Digest256 finish();  // the digest; the object is spent afterwards

 private:
  void compress(const unsigned char* block);
  std::array<std::uint32_t, 8> state_;
  BlockFeed feed_;
};

// What hmac.new(key, digestmod="sha256") gives for the bytes fed.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  void update(std::string_view bytes) { inner_.update(bytes); }
  Digest256 finish();

 private:
  Sha256 inner_;
  std::string outer_key_;
};

}  // namespace vessik::base
