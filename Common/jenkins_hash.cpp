// lookup3's hashlittle, read a byte at a time so that alignment and byte order never
// change the result.
#include "jenkins_hash.h"

namespace {

inline uint32_t rot(uint32_t x, int k)
{
    // Every call here passes a k from 4 to 25, so neither shift reaches 32.
    return (x << k) | (x >> (32 - k));
}

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

inline uint32_t le32(const unsigned char* k, unsigned long n)
{
    uint32_t v = 0;
    // Bytes are assembled low byte first, so the bytes 01 02 give 0x0201 on any host. An n above 4
    // is capped at 4, and an n below 4 leaves the high bytes zero.
    for (unsigned long i = 0; i < n && i < 4; ++i)
        v |= static_cast<uint32_t>(k[i]) << (8 * i);
    return v;
}

} // namespace

uint32_t jenkins_hash(void* data, unsigned long length)
{
    const uint32_t initval = 0;
    const unsigned char* k = static_cast<const unsigned char*>(data);
    uint32_t a, b, c;
    // Only the low 32 bits of length enter the seed, so inputs of different lengths start from
    // different states.
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;

    // The test is > rather than >=, so a last full 12-byte block is left for the tail and goes
    // through final rather than mix. For example, 24 bytes give one mix, then 12 bytes in the
    // tail.
    while (length > 12) {
        a += le32(k, 4);
        b += le32(k + 4, 4);
        c += le32(k + 8, 4);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only an empty input can reach this point with length 0. It returns the seed unmixed.
    if (length == 0)
        return c;
    // The last 1 to 12 bytes, missing bytes counting as zero.
    a += le32(k, length);
    if (length > 4)
        b += le32(k + 4, length - 4);
    if (length > 8)
        c += le32(k + 8, length - 8);
    final(a, b, c);
    return c;
}
