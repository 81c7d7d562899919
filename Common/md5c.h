// The MD5 message digest (RFC 1321) in its reference interface: init, update, final.
// Kept in a namespace of its own so that it never meets OpenSSL's MD5 names.
#ifndef MD5C_H
#define MD5C_H

#include <cstdint>

namespace lanmd5 {

// The digest state: four 32-bit state words, the bit count (low word first) and the
// bytes of the block not yet transformed.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};

// Starts a digest.
void MD5Init(MD5_CTX* context);
// Digests `length` more bytes of `input`.
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
// Pads, writes the 16-byte digest and wipes the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

} // namespace lanmd5

#endif
