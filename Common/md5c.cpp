// The MD5 message digest algorithm of RFC 1321, written from the algorithm's description.
#include "md5c.h"

namespace lanmd5 {

namespace {

// Per-round shift amounts.
const unsigned S11 = 7, S12 = 12, S13 = 17, S14 = 22;
const unsigned S21 = 5, S22 = 9, S23 = 14, S24 = 20;
const unsigned S31 = 4, S32 = 11, S33 = 16, S34 = 23;
const unsigned S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// Only the first byte is 0x80 and the other 63 are zero. MD5Final feeds 1 to 64 of these bytes,
// which appends a single 1 bit and then zeros.
const unsigned char PADDING[64] = {0x80};

// For each bit, F takes y where x is 1 and z where x is 0.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// Every n passed here lies between 4 and 23, so neither shift reaches 32.
inline uint32_t ROTATE_LEFT(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

typedef uint32_t (*RoundFunction)(uint32_t, uint32_t, uint32_t);

// One step sets a = b + rotl(a + f(b,c,d) + x + ac, s). Only a is written; the calls rotate which
// state word plays the part of a.
inline void step(RoundFunction f, uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                 unsigned s, uint32_t ac)
{
    a += f(b, c, d) + x + ac;
    a = ROTATE_LEFT(a, s);
    a += b;
}

void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        output[i] = input[i];
}

// Wipes through a volatile pointer so that the compiler keeps the stores.
void MD5_memset(void* output, int value, unsigned int len)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(output);
    for (unsigned int i = 0; i < len; i++)
        p[i] = static_cast<unsigned char>(value);
}

// 32-bit words to little-endian bytes; `len` is a multiple of 4.
void Encode(unsigned char* output, const uint32_t* input, unsigned int len)
{
    // i counts words and j counts bytes. Each word gives four bytes, low byte first, so 0x67452301
    // becomes 01 23 45 67.
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// Little-endian bytes to 32-bit words; `len` is a multiple of 4.
void Decode(uint32_t* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        // Decode is the inverse of Encode: four bytes, low byte first, make one word.
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    // x holds the block as 16 words. The working copies a to d let the state be added in at the
    // end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);

    // Round 1 takes the words 0 to 15 in order, each step with its own constant, and the shifts
    // cycle through S11 to S14.
    step(F, a, b, c, d, x[0], S11, 0xd76aa478);
    step(F, d, a, b, c, x[1], S12, 0xe8c7b756);
    step(F, c, d, a, b, x[2], S13, 0x242070db);
    step(F, b, c, d, a, x[3], S14, 0xc1bdceee);
    step(F, a, b, c, d, x[4], S11, 0xf57c0faf);
    step(F, d, a, b, c, x[5], S12, 0x4787c62a);
    step(F, c, d, a, b, x[6], S13, 0xa8304613);
    step(F, b, c, d, a, x[7], S14, 0xfd469501);
    step(F, a, b, c, d, x[8], S11, 0x698098d8);
    step(F, d, a, b, c, x[9], S12, 0x8b44f7af);
    step(F, c, d, a, b, x[10], S13, 0xffff5bb1);
    step(F, b, c, d, a, x[11], S14, 0x895cd7be);
    step(F, a, b, c, d, x[12], S11, 0x6b901122);
    step(F, d, a, b, c, x[13], S12, 0xfd987193);
    step(F, c, d, a, b, x[14], S13, 0xa679438e);
    step(F, b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2 takes word (1 + 5i) mod 16, which gives 1, 6, 11, 0, 5, and so on.
    step(G, a, b, c, d, x[1], S21, 0xf61e2562);
    step(G, d, a, b, c, x[6], S22, 0xc040b340);
    step(G, c, d, a, b, x[11], S23, 0x265e5a51);
    step(G, b, c, d, a, x[0], S24, 0xe9b6c7aa);
    step(G, a, b, c, d, x[5], S21, 0xd62f105d);
    step(G, d, a, b, c, x[10], S22, 0x02441453);
    step(G, c, d, a, b, x[15], S23, 0xd8a1e681);
    step(G, b, c, d, a, x[4], S24, 0xe7d3fbc8);
    step(G, a, b, c, d, x[9], S21, 0x21e1cde6);
    step(G, d, a, b, c, x[14], S22, 0xc33707d6);
    step(G, c, d, a, b, x[3], S23, 0xf4d50d87);
    step(G, b, c, d, a, x[8], S24, 0x455a14ed);
    step(G, a, b, c, d, x[13], S21, 0xa9e3e905);
    step(G, d, a, b, c, x[2], S22, 0xfcefa3f8);
    step(G, c, d, a, b, x[7], S23, 0x676f02d9);
    step(G, b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3 takes word (5 + 3i) mod 16, which gives 5, 8, 11, 14, 1, and so on.
    step(H, a, b, c, d, x[5], S31, 0xfffa3942);
    step(H, d, a, b, c, x[8], S32, 0x8771f681);
    step(H, c, d, a, b, x[11], S33, 0x6d9d6122);
    step(H, b, c, d, a, x[14], S34, 0xfde5380c);
    step(H, a, b, c, d, x[1], S31, 0xa4beea44);
    step(H, d, a, b, c, x[4], S32, 0x4bdecfa9);
    step(H, c, d, a, b, x[7], S33, 0xf6bb4b60);
    step(H, b, c, d, a, x[10], S34, 0xbebfbc70);
    step(H, a, b, c, d, x[13], S31, 0x289b7ec6);
    step(H, d, a, b, c, x[0], S32, 0xeaa127fa);
    step(H, c, d, a, b, x[3], S33, 0xd4ef3085);
    step(H, b, c, d, a, x[6], S34, 0x04881d05);
    step(H, a, b, c, d, x[9], S31, 0xd9d4d039);
    step(H, d, a, b, c, x[12], S32, 0xe6db99e5);
    step(H, c, d, a, b, x[15], S33, 0x1fa27cf8);
    step(H, b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4 takes word 7i mod 16, which gives 0, 7, 14, 5, and so on.
    step(I, a, b, c, d, x[0], S41, 0xf4292244);
    step(I, d, a, b, c, x[7], S42, 0x432aff97);
    step(I, c, d, a, b, x[14], S43, 0xab9423a7);
    step(I, b, c, d, a, x[5], S44, 0xfc93a039);
    step(I, a, b, c, d, x[12], S41, 0x655b59c3);
    step(I, d, a, b, c, x[3], S42, 0x8f0ccc92);
    step(I, c, d, a, b, x[10], S43, 0xffeff47d);
    step(I, b, c, d, a, x[1], S44, 0x85845dd1);
    step(I, a, b, c, d, x[8], S41, 0x6fa87e4f);
    step(I, d, a, b, c, x[15], S42, 0xfe2ce6e0);
    step(I, c, d, a, b, x[6], S43, 0xa3014314);
    step(I, b, c, d, a, x[13], S44, 0x4e0811a1);
    step(I, a, b, c, d, x[4], S41, 0xf7537e82);
    step(I, d, a, b, c, x[11], S42, 0xbd3af235);
    step(I, c, d, a, b, x[2], S43, 0x2ad7d2bb);
    step(I, b, c, d, a, x[9], S44, 0xeb86d391);

    // The results are added to the old state, mod 2^32, rather than replacing it. This is what
    // chains each block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // x held words of the message, so it is wiped through the volatile writer.
    MD5_memset(x, 0, sizeof x);
}

} // namespace

void MD5Init(MD5_CTX* context)
{
    // count holds the message length in bits as 64 bits, with the low word in count[0] and the
    // high word in count[1].
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length)
{
    // index is the number of bytes already buffered: the bit count divided by 8, mod 64. For
    // example, after 100 bytes count[0] is 800, 800 >> 3 is 100, and 100 & 63 is 36.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    // Shifting by 3 loses the top 3 bits of length, so the next lines add them back as length >>
    // 29. A low word that comes out smaller than bits has wrapped, which carries 1 into count[1].
    uint32_t bits = static_cast<uint32_t>(length) << 3;
    context->count[0] += bits;
    if (context->count[0] < bits)
        context->count[1]++;
    context->count[1] += static_cast<uint32_t>(length) >> 29;

    // partLen bytes fill the buffer. For example, with index 36 and length 100, partLen is 28:
    // those 28 bytes complete the buffer and it is transformed. Then input[28..91] is transformed
    // in place and i becomes 92, and the last 8 bytes go to buffer[0].
    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen) {
        MD5_memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        for (i = partLen; i + 63 < length; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    // When length is below partLen, i stays 0 and index is unchanged, so all the bytes are
    // appended after those already buffered.
    MD5_memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    unsigned char bits[8];
    // The bit count is encoded before padding, because padding through MD5Update raises count.
    Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // The padding brings the buffered bytes to 56 mod 64, leaving 8 bytes for the length. Index 55
    // needs 1 byte, index 56 needs 64, and index 0 needs 56, so padLen is always from 1 to 64.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, PADDING, padLen);
    // The 8 length bytes complete the block exactly, so it is transformed and the state is final.
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    // The context is wiped here, so it needs MD5Init before any further use.
    MD5_memset(context, 0, sizeof *context);
}

} // namespace lanmd5
