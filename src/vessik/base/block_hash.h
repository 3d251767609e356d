// What MD5 and SHA-256 share (base/md5.h, base/sha256.h): their input goes to the compression
// function in 64-byte blocks, and the last block is padded with 0x80, zeros and the input's
// length in bits (little-endian for MD5, big-endian for SHA-256). And the hexadecimal text of a
// digest.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vessik::base {

class BlockFeed {
 public:
  static constexpr std::size_t kBlock = 64;

  // Hands every whole block of what was fed so far to `compress` (called with a block's first
  // byte) and keeps the rest.
  template <typename Compress>
  void update(std::string_view bytes, Compress&& compress) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    length_ += size;
    if (buffered_ > 0) {
      const std::size_t take = std::min(size, kBlock - buffered_);
      std::memcpy(buffer_.data() + buffered_, data, take);
      buffered_ += take;
      data += take;
      size -= take;
      if (buffered_ < kBlock) return;
      compress(buffer_.data());
      buffered_ = 0;
    }
    for (; size >= kBlock; data += kBlock, size -= kBlock) compress(data);
    if (size > 0) {
      std::memcpy(buffer_.data(), data, size);
      buffered_ = size;
    }
  }

  // The padding and the length, through `compress`: after it, every byte went to a block.
  template <typename Compress>
  void finish(bool big_endian_length, Compress&& compress) {
    const std::uint64_t bits = length_ * 8;
    unsigned char padding[kBlock + 8] = {0x80};
    const std::size_t pad = (buffered_ < 56 ? 56 : 120) - buffered_;
    std::array<unsigned char, 8> tail{};
    for (int i = 0; i < 8; ++i) {
      tail[static_cast<std::size_t>(i)] =
          static_cast<unsigned char>(bits >> (big_endian_length ? 56 - 8 * i : 8 * i));
    }
    update(std::string_view(reinterpret_cast<const char*>(padding), pad), compress);
    update(std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size()), compress);
  }

 private:
  std::array<unsigned char, kBlock> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes fed
};

// The lower-case hexadecimal text of a digest, as hashlib's hexdigest() gives it.
template <std::size_t N>
std::string hex_text(const std::array<unsigned char, N>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace vessik::base
