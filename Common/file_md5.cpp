// The incremental MD5 digest over the reference functions.
#include "file_md5.h"

#include <cstdio>
#include <cstring>

namespace lanmd5 {

namespace {
// Size of the stack buffer that update(std::ifstream&) fills on each read. A shorter last read is
// still handled, because the loop uses gcount rather than this size.
const std::streamsize kReadBlock = 1024;
}

MD5::MD5()
{
    reset();
}

MD5::MD5(const unsigned char* input, unsigned int length)
{
    reset();
    update(input, length);
}

MD5::MD5(const std::string& text)
{
    reset();
    update(text);
}

MD5::MD5(std::ifstream& stream)
{
    reset();
    update(stream);
}

void MD5::reset()
{
    MD5Init(&m_context);
    // MD5Init sets only the state words and the count, so the buffer is zeroed here as well. That
    // way a reset object starts from a fully defined context.
    memset(m_context.buffer, 0, sizeof m_context.buffer);
    memset(m_digest, 0, sizeof m_digest);
    m_finished = false;
}

void MD5::update(const unsigned char* input, unsigned int length)
{
    // A null pointer with a nonzero length is dropped without a word. A null pointer with length 0
    // still reaches MD5Update, which then copies zero bytes.
    if (m_finished || (input == nullptr && length != 0))
        return;
    MD5Update(&m_context, input, length);
}

void MD5::update(const std::string& text)
{
    // Texts longer than 4 GiB go in pieces: the reference update takes a 32-bit length.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    // An empty text makes no update call at all.
    while (left > 0) {
        unsigned int piece = left > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(left);
        update(p, piece);
        p += piece;
        left -= piece;
    }
}

void MD5::update(std::ifstream& stream)
{
    if (stream.fail())
        return;
    char block[kReadBlock];
    // The loop ends once a read hits end-of-file or an error. The last, partial block is still
    // digested first, because its gcount is above 0.
    while (stream) {
        stream.read(block, kReadBlock);
        std::streamsize got = stream.gcount();
        if (got > 0)
            update(reinterpret_cast<const unsigned char*>(block), static_cast<unsigned int>(got));
    }
    stream.close();
}

const unsigned char* MD5::digest()
{
    if (!m_finished) {
        // MD5Final wipes m_context, so m_finished is what keeps later updates away from the zeroed
        // context. Only reset() starts a new digest.
        MD5Final(m_digest, &m_context);
        m_finished = true;
    }
    return m_digest;
}

std::string MD5::toString()
{
    const unsigned char* d = digest();
    char hex[33];
    // Each snprintf writes two digits and a NUL at hex[2i]. The last one writes hex[32], which is
    // why 33 bytes are needed, yet only the 32 digits go into the string.
    for (int i = 0; i < 16; ++i)
        snprintf(&hex[2 * i], 3, "%02x", d[i]);
    return std::string(hex, 32);
}

} // namespace lanmd5
