// The DES string cipher: published single-block answers, agreement with OpenSSL's DES on
// random blocks and keys, the padding and capacity rules in both directions, the hex
// converters and the self-test. OpenSSL's DES is the independent reference here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "des.h"

#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// Each pair of hex digits becomes one byte, so the output is sized to half the text and str_to_bin
// gets exactly that room: "0123456789abcdef" gives 8 bytes.
Bytes fromHex(const std::string& hex)
{
    Bytes out(hex.size() / 2);
    str_to_bin(hex.c_str(), static_cast<int>(hex.size()), out.data(), static_cast<int>(out.size()));
    return out;
}

std::string toHex(const Bytes& b)
{
    // The string has one byte more than the digits because bin_to_str writes a terminator after
    // them (ConvertersTable shows it at the capacity's index). It is then cut to the count
    // returned, so 8 bytes become 16 digits.
    std::string out(2 * b.size() + 1, '\0');
    out.resize(static_cast<size_t>(bin_to_str(b.data(), static_cast<int>(b.size()), &out[0],
                                              static_cast<int>(2 * b.size()))));
    return out;
}

// Runs one raw block through the cipher's own key schedule with no padding. generate_sub_keys
// fills kDesKeySets sets from the first 8 key bytes, and process_message turns exactly 8 input
// bytes into 8 output bytes, so in must hold at least 8.
Bytes blockOf(const Bytes& key, const Bytes& in, int mode)
{
    key_set schedule[kDesKeySets];
    generate_sub_keys(key.data(), schedule);
    Bytes out(8);
    process_message(in.data(), out.data(), schedule, mode);
    return out;
}

// This is the reference block. DES_set_key_unchecked takes the key as given, with no parity or
// weak-key check, so the random keys and the parity-odd keys used here are accepted just as
// blockOf accepts them.
Bytes opensslBlock(const Bytes& key, const Bytes& in, int enc)
{
    DES_cblock k;
    memcpy(k, key.data(), 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_cblock i, o;
    memcpy(i, in.data(), 8);
    DES_ecb_encrypt(&i, &o, &ks, enc);
    return Bytes(o, o + 8);
}

// The vector is 8 bytes longer than the capacity my_des is told, then cut to the count it returns;
// only those bytes are compared.
Bytes desOf(unsigned short mode, const char* key, const Bytes& in, int outCap)
{
    Bytes out(static_cast<size_t>(outCap) + 8);
    int n = my_des(mode, key, in.data(), static_cast<int>(in.size()), out.data(), outCap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// FIPS 81 (ECB example) and NIST SP 800-17 known answers for single blocks.
TEST(DesBlock, PublishedKnownAnswers)
{
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
        {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
        {"2001010101010101", "0000000000000000", "7ad16ffb79c45926"},
    };
    // Each row is checked in both directions: enciphering plain must give cipher, and deciphering
    // cipher must give plain back.
    for (const auto& c : cases) {
        Bytes key = fromHex(c.key);
        EXPECT_EQ(toHex(blockOf(key, fromHex(c.plain), ENCRYPTION_MODE)), c.cipher) << c.key << " " << c.plain;
        EXPECT_EQ(toHex(blockOf(key, fromHex(c.cipher), DECRYPTION_MODE)), c.plain) << c.key << " " << c.cipher;
    }
}

TEST(DesBlock, AgreesWithOpenSSLOnRandomBlocksAndKeys)
{
    // A fixed seed makes the 300 keys and blocks the same on every run, so a failure reported with
    // its index i can be replayed.
    std::mt19937 rng(20260612);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 300; ++i) {
        Bytes key(8), block(8);
        for (auto& b : key)
            b = static_cast<unsigned char>(byte(rng));
        for (auto& b : block)
            b = static_cast<unsigned char>(byte(rng));
        // ASSERT stops at the first disagreement instead of reporting hundreds, and the streamed i
        // names the draw.
        ASSERT_EQ(blockOf(key, block, ENCRYPTION_MODE), opensslBlock(key, block, DES_ENCRYPT)) << i;
        ASSERT_EQ(blockOf(key, block, DECRYPTION_MODE), opensslBlock(key, block, DES_DECRYPT)) << i;
    }
}

// my_des is ECB with PKCS #5: every block as OpenSSL enciphers it, the padding last.
TEST(DesString, IsEcbWithPkcs5LikeOpenSSL)
{
    const char key[] = "plovekrast";
    Bytes keyBlock(key, key + 8);
    // The lengths sit on both sides of block edges, so each case pads differently: 7 gets one pad
    // byte, 8 a whole pad block, 9 seven pad bytes.
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 100, 511}) {
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i)
            plain[i] = static_cast<unsigned char>(i * 7 + 3);
        Bytes padded = plain;
        // The padding is always 1 to 8 bytes, each holding the count. Length 8 gets eight 8s,
        // length 9 gets seven 7s, and length 0 gets a single block of 8s.
        size_t pad = 8 - len % 8;
        padded.insert(padded.end(), pad, static_cast<unsigned char>(pad));
        Bytes expected;
        // Each 8-byte block is enciphered on its own, with nothing carried from the block before,
        // and the results are joined; my_des must produce exactly this.
        for (size_t off = 0; off < padded.size(); off += 8) {
            Bytes b = opensslBlock(keyBlock, Bytes(padded.begin() + off, padded.begin() + off + 8), DES_ENCRYPT);
            expected.insert(expected.end(), b.begin(), b.end());
        }
        Bytes cipher = desOf(ENCRYPTION_MODE, key, plain, 2048);
        EXPECT_EQ(cipher, expected) << len;
        // The cipher is therefore 8*(len/8+1) bytes long: 0 gives 8, 8 gives 16 and 511 gives 512.
        EXPECT_EQ(cipher.size(), 8 * (len / 8 + 1)) << len;
        EXPECT_EQ(desOf(DECRYPTION_MODE, key, cipher, 2048), plain) << len;
    }
}

TEST(DesString, CapacityShortensAtTheLastBlockThatFits)
{
    const char key[] = "plovekrast";
    const struct {
        size_t len;
        int outCap;
        size_t written;
    } cases[] = {
        {16, 24, 24}, {16, 16, 16}, {16, 15, 8}, {16, 7, 0}, {10, 16, 16},
        {10, 15, 8},  {0, 8, 8},    {0, 7, 0},   {8, 16, 16}, {8, 8, 8},
    };
    // A row is {plain length, capacity, bytes written}. Only whole blocks are written: 16 plain
    // bytes make 24 cipher bytes, so capacity 15 writes one block of 8 and capacity 7 writes none.
    // 10 plain bytes make 16, so capacity 16 takes both blocks.
    for (const auto& c : cases) {
        Bytes plain(c.len, 'a');
        Bytes full = desOf(ENCRYPTION_MODE, key, plain, 2048);
        Bytes cut = desOf(ENCRYPTION_MODE, key, plain, c.outCap);
        EXPECT_EQ(cut.size(), c.written) << c.len << "/" << c.outCap;
        // A shortened cipher is always a prefix of the full one: the room drops whole trailing
        // blocks and changes none of those before them.
        EXPECT_EQ(cut, Bytes(full.begin(), full.begin() + static_cast<long>(cut.size())));
    }
    // Decrypting: the kept bytes of the last block count against the room too.
    Bytes cipher = desOf(ENCRYPTION_MODE, key, Bytes(10, 'b'), 2048);
    // Ten 'b's make two cipher blocks, the last deciphering to two 'b's and six pad bytes. Room 10
    // takes 8 + 2 bytes. Room 9 cannot hold the last block's 2 kept bytes, so only the first 8
    // remain. Room 7 holds not even the first block.
    EXPECT_EQ(desOf(DECRYPTION_MODE, key, cipher, 10), Bytes(10, 'b'));
    EXPECT_EQ(desOf(DECRYPTION_MODE, key, cipher, 9), Bytes(8, 'b'));
    EXPECT_EQ(desOf(DECRYPTION_MODE, key, cipher, 7).size(), 0u);
}

// The last byte of the last deciphered block says how much of it is padding.
TEST(DesString, DecryptionDropsWhatTheLastByteNames)
{
    const char key[] = "plovekrast";
    Bytes keyBlock(key, key + 8);
    const struct {
        unsigned char last;
        size_t kept;
    } cases[] = {{0, 8}, {1, 7}, {5, 3}, {7, 1}, {8, 0}, {9, 0}, {0xff, 0}};
    // Each row puts last into the final byte of the second block, and kept is how many of that
    // block's bytes survive. 0 keeps all 8, 1 to 8 drop that many from the end, and 9 or 0xff drop
    // the whole block. The first block is always kept whole.
    for (const auto& c : cases) {
        Bytes block = {'a', 'b', 'c', 'd', 'e', 'f', 'g', c.last};
        Bytes first(8, 'z');
        // OpenSSL enciphers the two blocks separately, so my_des deciphers a text it did not make,
        // whose last byte need not be a valid pad count.
        Bytes cipher = opensslBlock(keyBlock, first, DES_ENCRYPT);
        Bytes last = opensslBlock(keyBlock, block, DES_ENCRYPT);
        cipher.insert(cipher.end(), last.begin(), last.end());
        Bytes expected = first;
        for (size_t i = 0; i < c.kept; ++i)
            expected.push_back(block[i]);
        EXPECT_EQ(desOf(DECRYPTION_MODE, key, cipher, 2048), expected) << int(c.last);
    }
    // An empty cipher text deciphers to nothing.
    EXPECT_EQ(desOf(DECRYPTION_MODE, key, Bytes(), 2048).size(), 0u);
}

TEST(DesString, OnlyTheFirstEightKeyBytesCountWithoutTheirParityBits)
{
    Bytes plain(37, 'q');
    Bytes cipher = desOf(ENCRYPTION_MODE, "plovekrast", plain, 2048);
    // "plovekra" with the lowest bit of some bytes flipped, and other bytes from the ninth.
    const char* const sameKeys[] = {"qlovekra", "pmovekra", "plovekr`zzzz", "plovekra"};
    // DES ignores the lowest bit of each key byte. 'p'/'q' (0x70/0x71), 'l'/'m' and 'a'/'`'
    // (0x61/0x60) differ only there, and bytes past the eighth are not used, so every key in the
    // list works both ways.
    for (const char* k : sameKeys) {
        EXPECT_EQ(desOf(DECRYPTION_MODE, k, cipher, 2048), plain) << k;
        EXPECT_EQ(desOf(ENCRYPTION_MODE, k, plain, 2048), cipher) << k;
    }
    // 'a' to 'b' is 0x61 to 0x62, a change outside the lowest bit, so the cipher differs.
    EXPECT_NE(desOf(ENCRYPTION_MODE, "plovekrb", plain, 2048), cipher);
}

// A key text shorter than 8 bytes is never read past its end: it is the key filled up with
// zero bytes. The keys sit in heap blocks of their exact size so ASan sees any over-read.
TEST(DesString, ShortKeyIsZeroFilled)
{
    Bytes plain(20, 'k');
    for (const char* text : {"", "a", "abc", "abcdefg"}) {
        size_t n = strlen(text);
        std::unique_ptr<char[]> key(new char[n + 1]);
        memcpy(key.get(), text, n + 1);
        // The reference key is the text's bytes followed by zeros up to 8: "abc" becomes 'a', 'b',
        // 'c' and five zero bytes.
        Bytes keyBlock(8, 0);
        memcpy(keyBlock.data(), text, n);
        Bytes cipher = desOf(ENCRYPTION_MODE, key.get(), plain, 2048);
        // 20 plain bytes pad to 24. Only the first block is compared with OpenSSL; the round trip
        // below covers the rest.
        ASSERT_EQ(cipher.size(), 24u);
        EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 8),
                  opensslBlock(keyBlock, Bytes(plain.begin(), plain.begin() + 8), DES_ENCRYPT))
            << text;
        EXPECT_EQ(desOf(DECRYPTION_MODE, key.get(), cipher, 2048), plain) << text;
    }
    EXPECT_EQ(desOf(ENCRYPTION_MODE, nullptr, plain, 2048), desOf(ENCRYPTION_MODE, "", plain, 2048));
}

TEST(DesString, HexTextRoundTrip)
{
    const char key[] = "plovekrast";
    Bytes plain(16);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(0xf0 + i);
    char hex[1025];
    memset(hex, 'X', sizeof hex);
    // 16 plain bytes pad to 24 cipher bytes, which is 48 hex digits. The capacity counts digits
    // only, and the array's 1025th byte leaves room for the terminator checked next.
    int n = encrypt_to_str(key, plain.data(), static_cast<int>(plain.size()), hex, 1024);
    ASSERT_EQ(n, 48);
    EXPECT_EQ(hex[48], '\0');
    EXPECT_EQ(strspn(hex, "0123456789abcdef"), 48u);
    unsigned char back[1025];
    // Given the digit count, decrypt_from_str turns 48 digits back into 24 bytes, deciphers them
    // and drops the 8 pad bytes, leaving 16 followed by a zero byte.
    int m = decrypt_from_str(key, hex, n, back, 1024);
    ASSERT_EQ(m, 16);
    EXPECT_EQ(Bytes(back, back + 16), plain);
    EXPECT_EQ(back[16], '\0');

    // The hex text of a 100-byte payload is 208 digits; of 104 bytes, 224.
    std::string payload(100, 'p');
    // 100 bytes pad to 104, which is 208 digits. 104 bytes gain a full pad block and become 112,
    // which is 224 digits.
    EXPECT_EQ(encrypt_to_str(key, reinterpret_cast<const unsigned char*>(payload.data()), 100, hex, 1024), 208);
    payload.append(4, 'p');
    EXPECT_EQ(encrypt_to_str(key, reinterpret_cast<const unsigned char*>(payload.data()), 104, hex, 1024), 224);
    // The longest QR payload, 511 bytes, fills the 1024 digits exactly.
    payload.assign(511, 'p');
    // 511 bytes pad to 512, and twice that is 1024 digits, so the terminator lands at hex[1024],
    // the last byte of the array.
    EXPECT_EQ(encrypt_to_str(key, reinterpret_cast<const unsigned char*>(payload.data()), 511, hex, 1024), 1024);
    EXPECT_EQ(hex[1024], '\0');
    // A capacity short of the text cuts it at a whole byte and still terminates it.
    EXPECT_EQ(encrypt_to_str(key, plain.data(), 16, hex, 9), 8);
    EXPECT_EQ(strlen(hex), 8u);
}

TEST(DesHex, ConvertersTable)
{
    const unsigned char three[] = {0x00, 0xab, 0x10};
    char text[16];
    EXPECT_EQ(bin_to_str(three, 3, text, 15), 6);
    EXPECT_STREQ(text, "00ab10");
    // With room 4 two bytes fit as four digits. Room 5 still gives four, because the third byte
    // needs two more digits.
    EXPECT_EQ(bin_to_str(three, 3, text, 4), 4);
    EXPECT_STREQ(text, "00ab");
    EXPECT_EQ(bin_to_str(three, 3, text, 5), 4);
    EXPECT_STREQ(text, "00ab");

    const struct {
        const char* hex;
        int outCap;
        Bytes bytes;
    } cases[] = {
        {"0aFF", 8, {0x0a, 0xff}},
        {"0aF", 8, {0x0a}},          // an odd last digit is ignored
        {"0aFF12", 2, {0x0a, 0xff}},  // capacity bounds the pairs
        {"zz01", 8, {0x00, 0x01}},    // a pair that is no number gives 0
        {"", 8, {}},
    };
    // out is filled with 0xee first, so out[n] still holding 0xee shows nothing was written past
    // the n bytes returned. For "0aFF12" with room 2, out[2] stays untouched.
    for (const auto& c : cases) {
        unsigned char out[8];
        memset(out, 0xee, sizeof out);
        int n = str_to_bin(c.hex, static_cast<int>(strlen(c.hex)), out, c.outCap);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.hex;
        EXPECT_EQ(out[n], 0xee) << c.hex;
    }
}

TEST(DesSelfTest, DecipheresItsBuiltInText)
{
    testing::internal::CaptureStdout();
    // test deciphers a text built into it, prints it, and returns the length it prints after len=.
    int n = test(0, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 51);
    EXPECT_EQ(out, "de txt={\"g\":\"demo\",\"u\":\"demo\",\"p\":\"AQ==\",\"t\":\"1400000000\"} len=51\n");
}

TEST(DesDebug, KeySetPrinter)
{
    key_set set;
    memset(&set, 0, sizeof set);
    // Only k[0] and c[3] are nonzero. 0xA5 must appear as "A5 : 10100101" at the start of the K
    // section, and 0x01 as the last line before the D section.
    set.k[0] = 0xa5;
    set.c[3] = 0x01;
    testing::internal::CaptureStdout();
    print_key_set(set);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 23), "K: \nA5 : 10100101\n00 : ");
    EXPECT_NE(out.find("\nC: \n"), std::string::npos);
    EXPECT_NE(out.find("01 : 00000001\n\nD: \n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    EXPECT_EQ(print_binray(set.k, 8), 0);
}

}  // namespace
