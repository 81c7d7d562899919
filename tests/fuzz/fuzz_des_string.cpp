// Fuzzes the DES string cipher: any text as the hex of a ciphertext deciphers within its
// buffer, and any bytes round-trip through encrypt_to_str and decrypt_from_str.
#include "des.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char key[] = "plovekrast";
    const int cap = 1024;
    // The input as hex text, exactly its size, so a read past it is seen.
    std::vector<char> hex(data, data + size);
    std::vector<unsigned char> plain(cap + 1);
    int n = decrypt_from_str(key, hex.data(), static_cast<int>(size), plain.data(), cap);
    if (n < 0 || n > cap || plain[static_cast<size_t>(n)] != 0)
        abort();

    // The input as plaintext: every byte comes back, in 16 hex digits per 8 bytes and one
    // padding block.
    size_t len = size > 300 ? 300 : size;
    std::vector<char> text(2048 + 1);
    int digits = encrypt_to_str(key, data, static_cast<int>(len), text.data(), 2048);
    if (digits != static_cast<int>(16 * (len / 8 + 1)))
        abort();
    std::vector<unsigned char> back(len + 8 + 1);
    int m = decrypt_from_str(key, text.data(), digits, back.data(), static_cast<int>(len + 8));
    if (m != static_cast<int>(len) || memcmp(back.data(), data, len) != 0)
        abort();
    return 0;
}
