// MD5 in its three forms (reference functions, CMD5, the incremental MD5) against the
// RFC 1321 test suite and against OpenSSL. OpenSSL's own MD5 header is included on purpose:
// our names must not clash with it.
#include "TempDir.h"
#include "file_md5.h"
#include "md5c.h"
#include "md5class.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

// Lower-case hex, two digits per byte: {0xd4, 0x1d} becomes "d41d". The buffer two has room for
// the two digits and snprintf's NUL.
std::string hex(const unsigned char* d, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

std::string opensslMD5(const std::string& data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A one-shot EVP digest gives an MD5 computed apart from this code; n is set to the digest
    // length, 16 for MD5.
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    return hex(d, n);
}

// Calls the reference functions in their required order (init, update, final), with the whole
// input in one update. The length is cast to unsigned, which the inputs here, at most 4999 bytes,
// fit.
std::string referenceMD5(const std::string& data)
{
    lanmd5::MD5_CTX ctx;
    lanmd5::MD5Init(&ctx);
    lanmd5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
    unsigned char d[16];
    lanmd5::MD5Final(d, &ctx);
    return hex(d, 16);
}

} // namespace

// Each RFC 1321 text goes through every route: the reference functions, CMD5 as hex text and as 16
// binary bytes, and the lanmd5::MD5 class.
TEST(MD5, RFC1321TestSuite)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(referenceMD5(c.text), c.digest) << c.text;
        CMD5 whole(c.text);
        // ASSERT stops the row before EXPECT_STREQ could be given a null digest.
        ASSERT_NE(whole.getMD5Digest(), nullptr);
        EXPECT_STREQ(whole.getMD5Digest(), c.digest) << c.text;
        EXPECT_EQ(hex(whole.getMD5Bin(), 16), c.digest);
        EXPECT_EQ(lanmd5::MD5(std::string(c.text)).toString(), c.digest) << c.text;
    }
}

TEST(MD5, MatchesOpenSSLForRandomLengthsAndPieces)
{
    // A fixed seed makes the random lengths and bytes the same on every run. Lengths 0 to 129 come
    // first, covering every remainder around the 64-byte block and both sides of the 56-byte
    // padding limit; later rounds take random lengths below 5000.
    std::mt19937 rng(1321);
    for (int round = 0; round < 200; ++round) {
        size_t len = (round < 130) ? static_cast<size_t>(round) : rng() % 5000;
        std::string data(len, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        const std::string want = opensslMD5(data);
        EXPECT_EQ(referenceMD5(data), want) << len;

        // The same bytes fed in random pieces.
        lanmd5::MD5 pieces;
        for (size_t at = 0; at < len;) {
            // Pieces of 0 to 129 bytes, so empty updates and pieces that cross block boundaries
            // both occur.
            size_t n = std::min<size_t>(len - at, rng() % 130);
            pieces.update(reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<unsigned>(n));
            at += n;
        }
        EXPECT_EQ(pieces.toString(), want) << len;
    }
}

TEST(MD5, CMD5WithoutAText)
{
    // Without a text, or with a null one, there is no digest and both getters give null. An empty
    // text is a real input and gives the digest of zero bytes.
    CMD5 none;
    EXPECT_EQ(none.getMD5Digest(), nullptr);
    EXPECT_EQ(none.getMD5Bin(), nullptr);

    CMD5 nullText(nullptr);
    EXPECT_EQ(nullText.getMD5Digest(), nullptr);

    CMD5 md5("abc");
    md5.setPlainText(nullptr);
    EXPECT_EQ(md5.getMD5Digest(), nullptr) << "a null text drops the earlier digest";
    md5.setPlainText("");
    EXPECT_STREQ(md5.getMD5Digest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, SaltedPasswordDigest)
{
    char out[33];
    EXPECT_EQ(DdnsPasswd("secret", out), 32);
    EXPECT_EQ(std::string(out), opensslMD5(std::string("wirpo&*(~;:") + "secret"));
    EXPECT_EQ(std::string(kDdnsPasswdSalt).size(), 11u);

    // out is filled with 'x' first, so the empty result shows that a null password writes a NUL at
    // out[0].
    memset(out, 'x', sizeof out);
    EXPECT_EQ(DdnsPasswd(nullptr, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(DdnsPasswd("secret", nullptr), 0);
}

// The password form of the front ends: 0x01, the 32 hex digits, NUL, and not a byte more.
// It digests every text, also one that already looks like a digest.
TEST(MD5, PasswdDigestForm)
{
    // A text already shaped like the output, 0x01 and 32 hex digits, is digested again rather than
    // passed through.
    const std::string alreadyDigest = std::string("\x01") + "0cc175b9c0f1b6a831c399e269772661";
    const struct {
        const char* password;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {alreadyDigest.c_str(), opensslMD5(alreadyDigest)},
    };
    for (const auto& c : cases) {
        char out[kPasswdDigestSize + 1];
        // The 'Z' fill leaves a guard byte at index kPasswdDigestSize, which must stay untouched.
        memset(out, 'Z', sizeof out);
        MakePasswdDigest(c.password, out);
        EXPECT_EQ(std::string(out), "\x01" + c.digest) << (c.password ? c.password : "(null)");
        EXPECT_EQ(out[kPasswdDigestSize], 'Z');
    }
}

TEST(MD5, IncrementalDigestOverAFile)
{
    // 2348 bytes make 36 whole 64-byte blocks and 44 bytes more, so the last block is partial.
    std::string data(2 * 1024 + 300, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    TempDir dir;
    std::string path = dir.write("blob.bin", data);

    std::ifstream in(path, std::ios::binary);
    lanmd5::MD5 md5(in);
    // Constructing from the stream reads it to the end and closes its file.
    EXPECT_FALSE(in.is_open()) << "the stream's file is closed";
    const unsigned char* first = md5.digest();
    std::string once = hex(first, 16);
    EXPECT_EQ(once, opensslMD5(data));
    EXPECT_EQ(hex(md5.digest(), 16), once) << "digest() twice gives the same bytes";
    md5.update(std::string("more"));
    // Once the digest is made, update adds nothing, so toString still gives the first digest.
    EXPECT_EQ(md5.toString(), once) << "input after the digest is ignored";

    // A stream that already failed is left alone.
    std::ifstream missing(dir.path() + "/missing.bin");
    lanmd5::MD5 empty(missing);
    EXPECT_EQ(empty.toString(), "d41d8cd98f00b204e9800998ecf8427e");

    // reset makes the object take input again from an empty state.
    md5.reset();
    md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}
