// An incremental MD5 digest over buffers, strings and whole files, for callers that feed
// their data in pieces. For one NUL-terminated text CMD5 (md5class.h) is simpler.
#ifndef FILE_MD5_H
#define FILE_MD5_H

#include "md5c.h"

#include <fstream>
#include <string>

namespace lanmd5 {

class MD5 {
public:
    MD5();
    MD5(const unsigned char* input, unsigned int length);
    explicit MD5(const std::string& text);
    // Digests the whole stream and closes it (see update).
    explicit MD5(std::ifstream& stream);

    // Back to the initial state: nothing digested, not finished.
    void reset();

    // More input. Ignored once digest() has finished the computation.
    void update(const unsigned char* input, unsigned int length);
    void update(const std::string& text);
    // Reads the stream to its end in 1024-byte blocks and closes its file (a failed close
    // sets the stream's fail state). A stream already failed or bad is left alone.
    void update(std::ifstream& stream);

    // The 16 digest bytes; the first call finishes the computation, later calls give the
    // same bytes. Valid while the object lives and until reset().
    const unsigned char* digest();
    // digest() as 32 lower-case hexadecimal digits.
    std::string toString();

private:
    MD5_CTX m_context;
    unsigned char m_digest[16];
    bool m_finished;
};

} // namespace lanmd5

#endif
