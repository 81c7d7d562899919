// The DES block cipher (FIPS 46-3) and the ECB string cipher built on it.
#include "des.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The key text given to my_des by test() and as the QR key's default. Only its first 8 bytes are
// used.
const char kDefaultQrDesKey[] = "plovekrast";

// The FIPS 46-3 tables, one-based bit positions counted from the most significant bit.
static const int initial_key_permutaion[] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Entry 0 is never read: round i shifts by entry i.
static const int key_shift_sizes[] = {-1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

static const int sub_key_permutation[] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

static const int initial_message_permutation[] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

static const int message_expansion[] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

static const int S1[] = {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
                         0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
                         4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
                         15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13};
static const int S2[] = {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
                         3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
                         0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
                         13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9};
static const int S3[] = {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
                         13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
                         13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
                         1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12};
static const int S4[] = {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
                         13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
                         10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
                         3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14};
static const int S5[] = {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
                         14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
                         4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
                         11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3};
static const int S6[] = {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
                         10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
                         9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
                         4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13};
static const int S7[] = {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
                         13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
                         1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
                         6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12};
static const int S8[] = {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
                         1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
                         7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
                         2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11};

static const int right_sub_message_permutation[] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

static const int final_message_permutation[] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

namespace {

// Indexed by box number in feistel, in the order of the eight FIPS S-boxes.
const int* const kSBoxes[8] = {S1, S2, S3, S4, S5, S6, S7, S8};

const int kBlock = 8;
// Size of the scratch buffer in encrypt_to_str and decrypt_from_str. It caps the ciphertext
// handled per call at 2048 bytes.
const int kScratch = 2048;

// Bit `pos` (one-based, most significant bit of byte 0 first) of a byte string.
int getBit(const unsigned char* bytes, int pos)
{
    // Converts the one-based position. Position 1 is bit 7 of byte 0, and position 10 becomes
    // index 9: byte 1, shifted right by 6.
    --pos;
    return (bytes[pos / 8] >> (7 - pos % 8)) & 1;
}

void setBit(unsigned char* bytes, int pos, int value)
{
    --pos;
    // The same mapping as getBit, with 0x80 standing for position 1 of each byte.
    unsigned char mask = static_cast<unsigned char>(0x80 >> (pos % 8));
    if (value)
        bytes[pos / 8] |= mask;
    else
        bytes[pos / 8] &= static_cast<unsigned char>(~mask);
}

// out gets `n` bits: bit i is bit table[i] of in. out must be zeroed or fully written.
void permute(const unsigned char* in, unsigned char* out, const int* table, int n)
{
    // setBit writes each output bit, both ones and zeros. Bits of out past n are left as they
    // were.
    for (int i = 0; i < n; ++i)
        setBit(out, i + 1, getBit(in, table[i]));
}

// Rotates a 28-bit half (held in the top bits of 4 bytes) left by `shift`.
void rotateHalf(const unsigned char* in, unsigned char* out, int shift)
{
    // The result is built in tmp and copied at the end, so in and out may be the same buffer. With
    // a shift of 2, output bit 27 comes from input bit 1, because (26 + 2) % 28 is 0.
    unsigned char tmp[4] = {0, 0, 0, 0};
    for (int i = 0; i < 28; ++i)
        setBit(tmp, i + 1, getBit(in, (i + shift) % 28 + 1));
    memcpy(out, tmp, sizeof tmp);
}

// The 8-byte key block: the first 8 bytes of the text, zero-filled when it is shorter.
void keyBlock(const char* key, unsigned char* block)
{
    // Key bytes past a NUL are never copied, so a key "abc" gives the block a, b, c, 0, 0, 0, 0,
    // 0.
    memset(block, 0, kBlock);
    if (key)
        memcpy(block, key, strnlen(key, kBlock));
}

// The round function: expansion, sub-key, S-boxes, P.
void feistel(const unsigned char* right, const unsigned char* subKey, unsigned char* out)
{
    unsigned char expanded[6] = {0};
    // Expands the 32-bit half to 48 bits in the first 6 bytes, then XORs it with the first 6 bytes
    // of the sub-key.
    permute(right, expanded, message_expansion, 48);
    for (int i = 0; i < 6; ++i)
        expanded[i] ^= subKey[i];
    unsigned char substituted[4] = {0};
    for (int box = 0; box < 8; ++box) {
        int base = box * 6;
        // The outer two bits of each 6-bit group pick the row and the middle four pick the column.
        // For example, bits 100101 give row 3 and column 2, which is entry 50 of the box.
        int row = getBit(expanded, base + 1) << 1 | getBit(expanded, base + 6);
        int col = getBit(expanded, base + 2) << 3 | getBit(expanded, base + 3) << 2 |
                  getBit(expanded, base + 4) << 1 | getBit(expanded, base + 5);
        int value = kSBoxes[box][row * 16 + col];
        // Even-numbered boxes fill the high nibble and odd-numbered boxes the low nibble, so boxes
        // 0 and 1 share byte 0. This is why substituted starts at zero.
        substituted[box / 2] |= static_cast<unsigned char>(box % 2 ? value : value << 4);
    }
    memset(out, 0, 4);
    permute(substituted, out, right_sub_message_permutation, 32);
}

}  // namespace

void generate_sub_keys(const unsigned char* main_key, key_set* key_sets)
{
    // Entry 0 keeps the 56-bit permuted key in 7 bytes of k, with its halves in c and d. Entries 1
    // to 16 each hold a 48-bit round key.
    memset(key_sets, 0, sizeof(key_set) * kDesKeySets);
    permute(main_key, key_sets[0].k, initial_key_permutaion, 56);
    for (int i = 0; i < 28; ++i) {
        setBit(key_sets[0].c, i + 1, getBit(key_sets[0].k, i + 1));
        setBit(key_sets[0].d, i + 1, getBit(key_sets[0].k, i + 29));
    }
    for (int round = 1; round < kDesKeySets; ++round) {
        key_set& ks = key_sets[round];
        // Each entry rotates the halves of the previous one, so the shifts add up. Their total is
        // 28, which brings entry 16's halves back to entry 0's.
        rotateHalf(key_sets[round - 1].c, ks.c, key_shift_sizes[round]);
        rotateHalf(key_sets[round - 1].d, ks.d, key_shift_sizes[round]);
        // C and D are joined into one 56-bit string so the 48-entry permutation can use positions
        // 1 to 56 of either half.
        unsigned char cd[7] = {0};
        for (int i = 0; i < 28; ++i) {
            setBit(cd, i + 1, getBit(ks.c, i + 1));
            setBit(cd, i + 29, getBit(ks.d, i + 1));
        }
        permute(cd, ks.k, sub_key_permutation, 48);
    }
}

void process_message(const unsigned char* message_piece, unsigned char* processed_piece,
                     const key_set* key_sets, int mode)
{
    unsigned char ip[8] = {0};
    permute(message_piece, ip, initial_message_permutation, 64);
    unsigned char left[4], right[4];
    memcpy(left, ip, 4);
    memcpy(right, ip + 4, 4);
    for (int round = 1; round <= 16; ++round) {
        // Encryption uses entries 1 to 16 in order. Any other mode uses 17 - round, from entry 16
        // down to entry 1. Entry 0 is never a round key.
        const key_set& ks = key_sets[mode == ENCRYPTION_MODE ? round : 17 - round];
        unsigned char f[4];
        feistel(right, ks.k, f);
        unsigned char next[4];
        for (int i = 0; i < 4; ++i)
            next[i] = left[i] ^ f[i];
        memcpy(left, right, 4);
        memcpy(right, next, 4);
    }
    // The halves are swapped once more before the final permutation.
    unsigned char preoutput[8];
    // Right before left, that is R16 followed by L16, is the order the final permutation expects.
    memcpy(preoutput, right, 4);
    memcpy(preoutput + 4, left, 4);
    memset(processed_piece, 0, kBlock);
    permute(preoutput, processed_piece, final_message_permutation, 64);
}

int my_des(unsigned short mode, const char* key, const unsigned char* in, int len,
           unsigned char* out, int outCap)
{
    // A negative length is treated as the empty input. Encrypting it still gives one padding
    // block, while decrypting it gives 0 bytes.
    if (len < 0)
        len = 0;
    unsigned char keyBytes[kBlock];
    keyBlock(key, keyBytes);
    key_set schedule[kDesKeySets];
    generate_sub_keys(keyBytes, schedule);

    const bool encrypting = mode == ENCRYPTION_MODE;
    if (!encrypting && len == 0)
        return 0;
    // Rounds up to whole blocks. For example, 51 bytes give 7 blocks, the last holding 3 bytes.
    int blocks = len / kBlock + (len % kBlock ? 1 : 0);
    if (blocks == 0)
        blocks = 1;  // the empty input still gives one (padding) block
    int room = outCap;
    int pos = 0;
    unsigned char block[kBlock];
    unsigned char result[kBlock];
    for (int b = 0; b < blocks; ++b) {
        int offset = b * kBlock;
        // have is 8 for every block but the last. For the last block it is the remainder, or 8
        // when len is a multiple of 8, or 0 for empty input. A partial last block is zero-filled.
        int have = len - offset < kBlock ? len - offset : kBlock;
        memset(block, 0, sizeof block);
        if (have > 0)
            memcpy(block, in + offset, static_cast<size_t>(have));
        print_binray(block, kBlock);
        if (b < blocks - 1) {
            process_message(block, result, schedule, mode);
            // Capacity is checked before each copy. A block that does not fit is dropped and the
            // loop ends, so out never receives more than outCap bytes.
            room -= kBlock;
            if (room < 0)
                break;
            memcpy(out + pos, result, kBlock);
            pos += kBlock;
            continue;
        }
        if (encrypting) {
            if (have < kBlock && have > 0)
                memset(block + have, kBlock - have, static_cast<size_t>(kBlock - have));
            if (have > 0) {
                process_message(block, result, schedule, mode);
                room -= kBlock;
                if (room < 0)
                    break;
                memcpy(out + pos, result, kBlock);
                pos += kBlock;
            }
            // When the data ends on a block boundary, or is empty, a whole block of eights
            // follows. For example, 8 bytes of input give 16 bytes of output.
            if (have == kBlock || have == 0) {
                memset(block, kBlock, sizeof block);
                process_message(block, result, schedule, mode);
                room -= kBlock;
                if (room < 0)
                    break;
                memcpy(out + pos, result, kBlock);
                pos += kBlock;
            }
        } else {
            process_message(block, result, schedule, mode);
            // The last plaintext byte gives the padding length. A value of 8 or more writes
            // nothing from this block, and 0 keeps all 8 bytes.
            int pad = result[kBlock - 1];
            if (pad < kBlock) {
                int keep = kBlock - pad;
                room -= keep;
                if (room < 0)
                    break;
                memcpy(out + pos, result, static_cast<size_t>(keep));
                pos += keep;
            }
        }
    }
    // The key schedule and key bytes are zeroed on every exit path of the loop before returning.
    memset(schedule, 0, sizeof schedule);
    memset(keyBytes, 0, sizeof keyBytes);
    return pos;
}

int bin_to_str(const unsigned char* in, int len, char* out, int outCap)
{
    // Each byte needs two digits, so outCap caps the count at outCap / 2. For example, outCap 7
    // allows 3 bytes and 6 digits.
    int n = len < outCap / 2 ? len : outCap / 2;
    if (n < 0)
        n = 0;
    for (int i = 0; i < n; ++i)
        snprintf(out + 2 * i, 3, "%02x", in[i]);
    return 2 * n;
}

int str_to_bin(const char* hex, int len, unsigned char* out, int outCap)
{
    int n = len / 2 < outCap ? len / 2 : outCap;
    if (n < 0)
        n = 0;
    for (int i = 0; i < n; ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        unsigned int value = 0;
        // %2x reads only the leading hex digits of the pair, so "4z" gives 4, and a pair that
        // starts with a non-digit fails and gives 0.
        if (sscanf(pair, "%2x", &value) != 1)
            value = 0;
        out[i] = static_cast<unsigned char>(value);
    }
    return n;
}

int encrypt_to_str(const char* key, const unsigned char* in, int len, char* out, int outCap)
{
    unsigned char* scratch = static_cast<unsigned char*>(calloc(kScratch, 1));
    if (!scratch) {
        // out is written here even on failure, so it must have room for at least one byte.
        out[0] = '\0';
        return 0;
    }
    int n = my_des(ENCRYPTION_MODE, key, in, len, scratch, kScratch);
    int digits = bin_to_str(scratch, n, out, outCap);
    // digits is at most outCap, and out holds outCap + 1 bytes, so the terminator fits.
    out[digits] = '\0';
    free(scratch);
    return digits;
}

int decrypt_from_str(const char* key, const char* hex, int len, unsigned char* out, int outCap)
{
    unsigned char* scratch = static_cast<unsigned char*>(calloc(kScratch, 1));
    if (!scratch) {
        out[0] = '\0';
        return 0;
    }
    int n = str_to_bin(hex, len, scratch, kScratch);
    // n is at most 2048, the scratch size, so odd or excess hex text is cut off before
    // deciphering.
    print_binray(scratch, n);
    int plain = my_des(DECRYPTION_MODE, key, scratch, n, out, outCap);
    // my_des writes at most outCap bytes, so plain is at most outCap and the NUL lands inside the
    // outCap + 1 bytes of out.
    out[plain] = '\0';
    free(scratch);
    return plain;
}

void generate_key(unsigned char* key)
{
    for (int i = 0; i < kBlock; ++i)
        key[i] = static_cast<unsigned char>(rand() % 255);
}

void print_char_as_binary(char input)
{
    for (int i = 7; i >= 0; --i)
        printf("%d", (static_cast<unsigned char>(input) >> i) & 1);
}

void print_key_set(key_set set)
{
    printf("K: \n");
    for (int i = 0; i < 8; ++i) {
        printf("%02X : ", set.k[i]);
        print_char_as_binary(static_cast<char>(set.k[i]));
        printf("\n");
    }
    printf("\nC: \n");
    for (int i = 0; i < 4; ++i) {
        printf("%02X : ", set.c[i]);
        print_char_as_binary(static_cast<char>(set.c[i]));
        printf("\n");
    }
    printf("\nD: \n");
    for (int i = 0; i < 4; ++i) {
        printf("%02X : ", set.d[i]);
        print_char_as_binary(static_cast<char>(set.d[i]));
        printf("\n");
    }
    printf("\n");
}

int print_binray(const unsigned char*, int)
{
    return 0;
}

int test(int, void*)
{
    // A sample payload enciphered under the default key: 51 bytes, so 56 of ciphertext.
    static const char cipher[] =
        "27ef7d1bed0e9910c1b2f7370fccec415c6920f10c60333959aec14f795ae6ae"
        "088f5682ce69d97694263b6808cfd8224af7c7723c0f879a";
    unsigned char plain[64];
    // The capacity is one less than the buffer so decrypt_from_str's terminator fits. The 51-byte
    // plaintext needs 52 bytes.
    int n = decrypt_from_str(kDefaultQrDesKey, cipher, static_cast<int>(strlen(cipher)), plain,
                             static_cast<int>(sizeof plain) - 1);
    printf("de txt=%s len=%d\n", reinterpret_cast<char*>(plain), n);
    return n;
}
