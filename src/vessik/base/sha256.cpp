/*
 * Computes SHA-256 digests and, on top of them, HMAC-SHA-256. Input passes through the BlockFeed,
 * which calls compress for each 64-byte block; compress picks the CPU's SHA instructions or the
 * portable rounds, and both leave the same state. finish() pads through that same path and writes
 * the state out, so a Sha256 object gives one digest. HmacSha256 keeps an inner hash already
 * started with its key and wraps the inner digest in a second hash.
 */
#include "vessik/base/sha256.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vessik::base {

namespace {

constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n has to stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr std::size_t kBlock = BlockFeed::kBlock;

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    // Assembling the bytes by shifts reads big-endian words on any host and at any alignment.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // The first derived word is w[16] = w[0] + s0(w[1]) + w[9] + s1(w[14]); the sums wrap modulo
    // 2^32.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + kRounds[i] + w[i];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    // The order matters: each variable takes its neighbour's value before that neighbour is
    // overwritten, and e reads d before d becomes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#if defined(__x86_64__)

// The target attribute compiles these instructions without build-wide flags, so a caller must
// first see cpu_has_sha_instructions() return true; other CPUs fault here.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_instructions(
    std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  // The state as the instructions take it: ABEF and CDGH.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // Names list the lanes from high to low: the low half of cdab (a, b) lands above the high half
  // of efgh (e, f).
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abef_before = abef;
  const __m128i cdgh_before = cdgh;
  // The message schedule, four words at a time.
  __m128i words[16];
  for (int i = 0; i < 4; ++i) {
    words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                                byte_order);
  }
  for (int i = 4; i < 16; ++i) {
    __m128i sum = _mm_sha256msg1_epu32(words[i - 4], words[i - 3]);
    // The shift by one word picks w[t-7] to w[t-4] out of two vectors, where t = 4 * i.
    sum = _mm_add_epi32(sum, _mm_alignr_epi8(words[i - 1], words[i - 2], 4));
    words[i] = _mm_sha256msg2_epu32(sum, words[i - 1]);
  }
  for (int i = 0; i < 16; ++i) {
    __m128i message =
        _mm_add_epi32(words[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRounds[4 * i])));
    // Two rounds turn the old ABEF into the new CDGH, so only one half is computed and the
    // variables swap roles; the second call swaps them back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    // Moves the upper two words down, as the round instruction reads only the low two.
    message = _mm_shuffle_epi32(message, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
  }
  abef = _mm_add_epi32(abef, abef_before);
  cdgh = _mm_add_epi32(cdgh, cdgh_before);
  // Back to DCBA and HGFE.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

bool cpu_has_sha_instructions() {
  // compress() asks for each block, and CPUID is slow, so the answer is kept.
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return present;
}

#else

void sha256_compress_instructions(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  // Keeps the function callable on other architectures, with the same result.
  sha256_compress_portable(state, block);
}

bool cpu_has_sha_instructions() { return false; }

#endif

void Sha256::compress(const unsigned char* block) {
  if (cpu_has_sha_instructions()) {
    sha256_compress_instructions(state_, block);
  } else {
    sha256_compress_portable(state_, block);
  }
}

void Sha256::update(std::string_view bytes) {
  feed_.update(bytes, [this](const unsigned char* block) { compress(block); });
}

Digest256 Sha256::finish() {
  feed_.finish(/*big_endian_length=*/true, [this](const unsigned char* block) { compress(block); });
  Digest256 digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Big-endian output: a state word 0x6a09e667 is written as 6a 09 e6 67.
      digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

HmacSha256::HmacSha256(std::string_view key) {
  std::string block(key);
  // A 65-byte key becomes its 32-byte digest plus 32 zeros; a 64-byte key is used as it stands.
  if (block.size() > kBlock) {
    Sha256 shortened;
    shortened.update(block);
    const Digest256 digest = shortened.finish();
    block.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  block.resize(kBlock, '\0');
  std::string inner_key = block;
  outer_key_ = block;
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner_key[i] = static_cast<char>(inner_key[i] ^ 0x36);
    outer_key_[i] = static_cast<char>(outer_key_[i] ^ 0x5c);
  }
  // The padded key fills exactly one block and has to precede the message.
  inner_.update(inner_key);
}

Digest256 HmacSha256::finish() {
  const Digest256 inner = inner_.finish();
  Sha256 outer;
  outer.update(outer_key_);
  outer.update(std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
  return outer.finish();
}

}  // namespace vessik::base
