// The per-peer crypto session: key agreement between two sessions, the DES-CBC frame cipher,
// refusal of bad peer texts, and the big-number group checked against OpenSSL's own DH.
#define OPENSSL_SUPPRESS_DEPRECATED  // the cross-check calls OpenSSL's DH_* on purpose
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CDHGroup.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns a null C string into an empty std::string, so getters that return nullptr (no key pair, no
// peer key yet) can still be compared as text.
std::string text(const char* s) { return s != nullptr ? s : ""; }

// Copies exactly getDataLen() bytes, so zero bytes inside the data, such as cipher fill, are part
// of the string that gets compared.
std::string dataOf(const CBiDirectionBuffer& b) { return std::string(b.getData(), b.getDataLen()); }

// Gives the same bytes on every run, byte i being i * 7 + 3 cut to a char (n = 3 gives 3, 10, 17).
// Repeated encryptions of one input can therefore be compared byte for byte.
std::string pattern(int n)
{
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

std::string hexOf(const BIGNUM* bn)
{
    // BN_bn2hex allocates upper-case hex that must be released with OPENSSL_free; text() also
    // covers a null return.
    char* h = BN_bn2hex(bn);
    std::string s = text(h);
    OPENSSL_free(h);
    return s;
}

// Two sessions that agreed a key the way the negotiation does: B takes A's group.
struct AgreedPair {
    // A constructor argument of 1 makes a key pair along with the group, and 0 makes the group
    // alone, as the first test below shows.
    CCryptogram a{1};
    CCryptogram b{1};
    // The order is fixed. b can only publish a public key after it has adopted a's p and g. The
    // expectations show that setEncryptParameters returns 1 when a peer group is taken and 0 when
    // only the peer key is added to the session's own group.
    AgreedPair()
    {
        std::string p = text(a.getHexP());
        std::string g = text(a.getHexG());
        std::string pubA = text(a.getHexPubkey());
        EXPECT_EQ(b.setEncryptParameters(p.c_str(), g.c_str(), pubA.c_str()), 1);
        std::string pubB = text(b.getHexPubkey());
        EXPECT_EQ(a.setEncryptParameters(nullptr, nullptr, pubB.c_str()), 0);
    }
};

}  // namespace

TEST(CCryptogram, NewSessionHasA128BitGroupWithGeneratorFive)
{
    CCryptogram s(1);
    EXPECT_EQ(s.m_bKeyReady, 0);
    std::string p = text(s.getHexP());
    // Exactly 32 upper-case digits means a 16-byte p with no leading zero digit.
    ASSERT_EQ(p.size(), 32u);
    EXPECT_EQ(p.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_STREQ(s.getHexG(), "05");
    EXPECT_NE(s.getHexPubkey(), nullptr);
    EXPECT_EQ(s.getPeerHexPubkey(), nullptr);

    int flags = -1;
    // Check returns 0 when it could run and reports problems as bits in flags. The CDHGroup tests
    // at the end list those bits.
    ASSERT_EQ(s.m_pDH->Check(&flags), 0);
    EXPECT_EQ(flags, 0) << "a fresh group must be a safe prime with 5 as generator";

    // With argument 0 the group is still generated, but no public key exists to hand out.
    CCryptogram noKeys(0);
    EXPECT_EQ(text(noKeys.getHexP()).size(), 32u);
    EXPECT_EQ(noKeys.getHexPubkey(), nullptr);
}

TEST(CCryptogram, TwoSessionsAgreeAndCipherFramesBothWays)
{
    AgreedPair s;
    ASSERT_EQ(s.a.m_bKeyReady, 1);
    ASSERT_EQ(s.b.m_bKeyReady, 1);
    EXPECT_EQ(text(s.a.getHexP()), text(s.b.getHexP()));
    // After agreement both ends hold one DES key, the sender's encrypt IV matches the receiver's
    // decrypt IV, and both hold the same two indicator bytes.
    EXPECT_EQ(0, memcmp(s.a.m_DesKey, s.b.m_DesKey, 8));
    EXPECT_EQ(0, memcmp(s.a.m_EncryptIV, s.b.m_DecryptIV, 8));
    EXPECT_EQ(0, memcmp(s.a.m_Indicator, s.b.m_Indicator, 2));

    const std::string frame = pattern(60);
    // Each row is {sender, receiver}, so each direction is tried once.
    CCryptogram* ends[2][2] = {{&s.a, &s.b}, {&s.b, &s.a}};
    for (auto& e : ends) {
        CBiDirectionBuffer buf(2000);
        // push_front puts bytes before the current data. Pushing the frame, then indicator byte 1,
        // then byte 0 leaves the buffer as indicator[0], indicator[1], frame.
        buf.push_front(frame.data(), static_cast<int>(frame.size()));
        buf.push_front(e[0]->m_Indicator[1]);
        buf.push_front(e[0]->m_Indicator[0]);
        ASSERT_EQ(e[0]->EncryptMsg(buf), 0);
        // 2 indicator bytes plus 60 frame bytes make 62, which is rounded up to the next whole
        // 8-byte block, 64.
        EXPECT_EQ(buf.getDataLen(), 64);
        EXPECT_NE(dataOf(buf).substr(2, 60), frame);
        ASSERT_EQ(e[1]->DecryptMsg(buf), 0);
        EXPECT_TRUE(e[1]->CompareIndicator(buf.getData()));
        EXPECT_EQ(dataOf(buf).substr(2, 60), frame);
        // After decryption the two fill bytes added by EncryptMsg read as zeros.
        EXPECT_EQ(dataOf(buf).substr(62), std::string(2, '\0'));
    }
}

TEST(CCryptogram, SessionWithoutPeerKeyStaysNotReady)
{
    CCryptogram s(1);
    // With no peer key nothing can be agreed, so the call keeps the session's own group, returns
    // 0, and the indicator matches nothing.
    EXPECT_EQ(s.setEncryptParameters(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s.m_bKeyReady, 0);
    EXPECT_FALSE(s.CompareIndicator(nullptr));
}

TEST(CCryptogram, CipherSizesAndDecryptBounds)
{
    AgreedPair s;
    struct Case {
        int plain;
        int cipher;
        bool decrypts;  // within the 1500-byte bound of the receive side
    } cases[] = {{0, 0, true}, {8, 8, true}, {10, 16, true}, {1496, 1496, true}, {1501, 1504, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain = pattern(c.plain);
        CBiDirectionBuffer buf(2000);
        buf.push_back(plain.data(), c.plain);
        ASSERT_EQ(s.a.EncryptMsg(buf), 0);
        ASSERT_EQ(buf.getDataLen(), c.cipher);
        const std::string cipher = dataOf(buf);

        CBiDirectionBuffer again(2000);
        again.push_back(plain.data(), c.plain);
        // A second encryption of the same input must equal the first, which shows the IV is not
        // carried from one message to the next.
        s.a.EncryptMsg(again);
        EXPECT_EQ(dataOf(again), cipher) << "every message starts from the session IV";

        EXPECT_EQ(s.b.DecryptMsg(buf), c.decrypts ? 0 : -1);
        if (c.decrypts)
            EXPECT_EQ(dataOf(buf), plain + std::string(c.cipher - c.plain, '\0'));
        else
            EXPECT_EQ(dataOf(buf), cipher) << "a refused decryption leaves the buffer as it was";
    }
}

TEST(CCryptogram, DecryptRefusesLengthsThatAreNotWholeBlocks)
{
    AgreedPair s;
    // None of these is a multiple of 8, 1500 included (187.5 blocks). Each is refused whatever its
    // size, and the buffer is left unchanged.
    for (int n : {1, 12, 1499, 1500, 1501}) {
        SCOPED_TRACE(n);
        const std::string data = pattern(n);
        CBiDirectionBuffer buf(2000);
        buf.push_back(data.data(), n);
        EXPECT_EQ(s.b.DecryptMsg(buf), -1);
        EXPECT_EQ(dataOf(buf), data);
    }
}

TEST(CCryptogram, EncryptRefusesABufferWithoutRoomForThePadding)
{
    AgreedPair s;
    const std::string ten = pattern(10);
    // The 10 bytes need 6 fill bytes behind them, and this buffer has no room left, so nothing is
    // touched.
    CBiDirectionBuffer tight(10);
    tight.push_back(ten.data(), 10);
    EXPECT_EQ(s.a.EncryptMsg(tight), -1);
    EXPECT_EQ(dataOf(tight), ten);

    // Data reaching into the head-room are enciphered where they are: only the fill needs
    // room behind them.
    const std::string twenty = pattern(20);
    // Of these sizes, 2 is too little room for the 4 fill bytes that 20 data bytes need, and 4 is
    // enough.
    CBiDirectionBuffer front(2);
    front.push_front(twenty.data(), 20);
    EXPECT_EQ(s.a.EncryptMsg(front), -1);
    EXPECT_EQ(dataOf(front), twenty);
    CBiDirectionBuffer frontFits(4);
    frontFits.push_front(twenty.data(), 20);
    const char* start = frontFits.getData();
    ASSERT_EQ(s.a.EncryptMsg(frontFits), 0);
    EXPECT_EQ(frontFits.getDataLen(), 24);
    // An unchanged data pointer shows the bytes were enciphered in place and not moved.
    EXPECT_EQ(frontFits.getData(), start);
    ASSERT_EQ(s.b.DecryptMsg(frontFits), 0);
    EXPECT_EQ(dataOf(frontFits), twenty + std::string(4, '\0'));

    // Here 16 bytes of room hold the 10 data bytes plus 6 bytes of fill.
    CBiDirectionBuffer fits(16);
    fits.push_back(ten.data(), 10);
    EXPECT_EQ(s.a.EncryptMsg(fits), 0);
    EXPECT_EQ(fits.getDataLen(), 16);
}

TEST(CCryptogram, DesCbcMatchesTheFips81Vector)
{
    // FIPS 81 CBC example: key 0123456789ABCDEF, IV 1234567890ABCDEF.
    const unsigned char secret[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const unsigned char expected[24] = {0xe5, 0xc7, 0xcd, 0xde, 0x87, 0x2b, 0xf2, 0x7c,
                                        0x43, 0xe9, 0x34, 0x00, 0x8c, 0x38, 0x9c, 0x0f,
                                        0x68, 0x37, 0x88, 0x49, 0x9a, 0x7c, 0x05, 0xf6};
    CCryptogram s(0);
    // Fifteen bytes are refused, so deriving the session needs at least 16 bytes of secret.
    ASSERT_EQ(s.DeriveSessionKey(secret, 15), -1);
    ASSERT_EQ(s.DeriveSessionKey(secret, 16), 0);
    // The two indicator bytes equal the first byte of each 8-byte half of the secret.
    EXPECT_EQ(s.m_Indicator[0], '\x12');
    EXPECT_EQ(s.m_Indicator[1], '\x01');

    const char* plain = "Now is the time for all ";
    CBiDirectionBuffer buf(64);
    buf.push_back(plain, 24);
    // 24 bytes are already whole blocks, so no fill is added and the output must equal the vector
    // exactly.
    ASSERT_EQ(s.EncryptMsg(buf), 0);
    EXPECT_EQ(dataOf(buf), std::string(reinterpret_cast<const char*>(expected), 24));
    ASSERT_EQ(s.DecryptMsg(buf), 0);
    // plain is 24 characters long, so this comparison also confirms that no fill was left behind.
    EXPECT_EQ(dataOf(buf), plain);
}

TEST(CCryptogram, PeerTextsThatAreNotCleanHexAreRefused)
{
    CCryptogram a(1);
    std::string p = text(a.getHexP());
    std::string pub = text(a.getHexPubkey());
    const std::string tooLong(CCryptogram::kMaxHexDigits + 1, '7');
    // The refused texts are: empty, a non-hex letter, a sign, a leading or trailing space, a 0x
    // prefix, a separator, and one digit beyond kMaxHexDigits.
    const char* bad[] = {"", "12G4", "-5", " 12", "12 ", "0x12", "1;2", tooLong.c_str()};
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        CCryptogram b(1);
        std::string ownP = text(b.getHexP());
        // Each bad text is tried in turn as p, as g, and as the peer key, both with a group and
        // alone. Every attempt must be refused without making the session ready.
        EXPECT_EQ(b.setEncryptParameters(t, "05", pub.c_str()), -1);
        EXPECT_EQ(b.setEncryptParameters(p.c_str(), t, pub.c_str()), -1);
        EXPECT_EQ(b.setEncryptParameters(p.c_str(), "05", t), -1);
        EXPECT_EQ(b.setEncryptParameters(nullptr, nullptr, t), -1);
        EXPECT_EQ(b.m_bKeyReady, 0);
        EXPECT_EQ(b.getPeerHexPubkey(), nullptr);
        // A refusal must not replace the session's own p.
        EXPECT_EQ(text(b.getHexP()), ownP) << "a refused text changes nothing";
    }
    // Lower-case digits are hexadecimal too.
    std::string lower = pub;
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    CCryptogram b(1);
    EXPECT_EQ(b.setEncryptParameters(p.c_str(), "05", lower.c_str()), 1);
    EXPECT_EQ(b.m_bKeyReady, 1);
}

TEST(CCryptogram, PeerPrimesLongerThan256BitsOrCompositeAreRefusedBeforeAnyExponentiation)
{
    // A prime the peer chose costs this side two exponentiations under the client lock; a
    // 10 000-bit odd number took about a second each.
    auto prime = [](int bits) {
        // With safe set to 0, BN_generate_prime_ex returns a prime of exactly `bits` bits.
        BIGNUM* bn = BN_new();
        EXPECT_EQ(BN_generate_prime_ex(bn, bits, 0, nullptr, nullptr, nullptr), 1);
        std::string h = hexOf(bn);
        BN_free(bn);
        return h;
    };
    BIGNUM* odd = BN_new();
    // BN_RAND_TOP_ONE fixes the length at exactly 10000 bits, and BN_RAND_BOTTOM_ODD makes the
    // number odd, so only its size can be the reason it is refused.
    ASSERT_EQ(BN_rand(odd, 10000, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    const std::string huge = hexOf(odd);
    BN_free(odd);
    const std::string composite = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";  // 2^128 - 1, divisible by 3
    const struct {
        std::string p;
        int result;
        const char* why;
    } cases[] = {
        {huge, -1, "longer than 256 bits"},
        {prime(257), -1, "longer than 256 bits"},
        {composite, -1, "not a prime"},
        {prime(256), 1, nullptr},
        {prime(128), 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.size());
        // A session without a key pair, so that only the handling of p is being measured.
        CCryptogram b(0);
        const std::string ownP = text(b.getHexP());
        // stdout is captured so the test can check that the refusal message names its reason.
        testing::internal::CaptureStdout();
        int r = b.setEncryptParameters(c.p.c_str(), "05", "02");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        // The static AcceptsPeerPrime must give the same verdict on p as the full call.
        EXPECT_TRUE(CCryptogram::AcceptsPeerPrime(c.p.c_str()) == (c.result == 1));
        if (c.why != nullptr) {
            EXPECT_NE(out.find(std::string("CryptDbg refused p in CCryptogram::setEncryptParameters: ") + c.why),
                      std::string::npos)
                << out;
            EXPECT_EQ(b.m_bKeyReady, 0);
            EXPECT_EQ(text(b.getHexP()), ownP);
            EXPECT_EQ(b.getPeerHexPubkey(), nullptr);
        } else {
            // A 128-bit prime gives a 16-byte secret, which is just enough for a session key, so
            // both accepted sizes end with the key ready.
            EXPECT_EQ(b.m_bKeyReady, 1);
        }
    }
}

TEST(CCryptogram, PeerPublicKeysOutsideTheOpenRangeAreRefused)
{
    CCryptogram a(1);
    // A private copy of a's p, freed at the end of the test, from which the values p - 1, p and p
    // + 1 are built.
    BIGNUM* p = BN_dup(a.m_pDH->P());
    auto hexPlus = [&](long d) {
        std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> v(BN_dup(p), BN_free);
        if (d >= 0)
            BN_add_word(v.get(), static_cast<BN_ULONG>(d));
        else
            BN_sub_word(v.get(), static_cast<BN_ULONG>(-d));
        return hexOf(v.get());
    };
    // A peer key must lie strictly between 1 and p - 1. "01" is refused like "1", and p - 1, p and
    // p + 1 are refused too.
    const std::string refused[] = {"0", "1", "01", hexPlus(-1), hexPlus(0), hexPlus(1)};
    for (const std::string& y : refused) {
        SCOPED_TRACE(y);
        CCryptogram s(0);
        EXPECT_EQ(s.setEncryptParameters(hexOf(p).c_str(), "05", y.c_str()), -1);
        EXPECT_EQ(s.m_bKeyReady, 0);
        // a already has its own group, so this checks the key-only path. A refusal there must not
        // leave a stored peer key behind.
        EXPECT_EQ(a.setEncryptParameters(nullptr, nullptr, y.c_str()), -1);
        EXPECT_EQ(a.m_bKeyReady, 0);
        EXPECT_EQ(a.getPeerHexPubkey(), nullptr);
    }
    // The limits of the accepted range, 2 and p - 2, both give a ready key.
    for (const std::string& y : {std::string("2"), hexPlus(-2)}) {
        CCryptogram s(0);
        EXPECT_EQ(s.setEncryptParameters(hexOf(p).c_str(), "05", y.c_str()), 1) << y;
        EXPECT_EQ(s.m_bKeyReady, 1);
    }
    BN_free(p);
}

TEST(CCryptogram, PeerGroupThatCannotCarryAKeyPairFails)
{
    // An even prime, or one too small for the key range, cannot give a key pair.
    for (const char* p : {"10", "3", "0"}) {
        SCOPED_TRACE(p);
        CCryptogram s(0);
        EXPECT_EQ(s.setEncryptParameters(p, "05", nullptr), -1);
        EXPECT_EQ(s.m_bKeyReady, 0);
    }
    // A prime under 16 bytes gives a key pair but no session key.
    CCryptogram small(0);
    // A 4-byte p still gives a key pair, so the call returns 1. Its shared secret is shorter than
    // the 16 bytes DeriveSessionKey needs, so the key is not ready.
    EXPECT_EQ(small.setEncryptParameters("FFFFFFFB", "05", "2"), 1);
    EXPECT_EQ(small.m_bKeyReady, 0);
}

TEST(CCryptogram, HexGetterTextsStayCorrectWhenCopiedBetweenCalls)
{
    AgreedPair s;
    // Each getter's text is copied before the next getter runs. Reading P a second time then
    // checks that the later calls did not change the earlier result.
    std::string p = text(s.a.getHexP());
    std::string g = text(s.a.getHexG());
    std::string own = text(s.a.getHexPubkey());
    std::string peer = text(s.a.getPeerHexPubkey());
    EXPECT_EQ(g, "05");
    EXPECT_EQ(text(s.a.getHexP()), p);
    EXPECT_EQ(peer, text(s.b.getHexPubkey()));
    // Each side's peer key is the other side's own key, and the two keys differ.
    EXPECT_EQ(own, text(s.b.getPeerHexPubkey()));
    EXPECT_NE(own, peer);
}

TEST(CCryptogram, CopyAndAssignmentKeepTheSessionIncludingSelfAssignment)
{
    AgreedPair s;
    const std::string frame = pattern(30);
    auto cipherOf = [&](CCryptogram& c) {
        CBiDirectionBuffer buf(2000);
        buf.push_back(frame.data(), 30);
        c.EncryptMsg(buf);
        return dataOf(buf);
    };
    const std::string expected = cipherOf(s.a);

    // A copy encrypts exactly like the original, so the key, IV and indicator all carry over. The
    // stream handle is not shared with the copy.
    CCryptogram copy(s.a);
    EXPECT_EQ(copy.m_bKeyReady, 1);
    EXPECT_EQ(cipherOf(copy), expected);
    EXPECT_EQ(text(copy.getHexP()), text(s.a.getHexP()));
    EXPECT_EQ(copy.m_pBio, nullptr) << "the stream handle is not shared";

    CCryptogram other(1);
    other = s.a;
    EXPECT_EQ(cipherOf(other), expected);
    // After assignment the group objects are distinct, yet they still give the same cipher.
    EXPECT_NE(other.m_pDH, s.a.m_pDH);

    CCryptogram& alias = other;
    // Assigning an object to itself must keep the key, the cipher and the peer key.
    other = alias;
    EXPECT_EQ(other.m_bKeyReady, 1);
    EXPECT_EQ(cipherOf(other), expected);
    EXPECT_EQ(text(other.getPeerHexPubkey()), text(s.b.getHexPubkey()));
}

TEST(CDHGroup, ArithmeticAgreesWithOpenSslDhAt512Bits)
{
    CDHGroup mine;
    // A 512-bit group with generator 5, whose size is 64 bytes.
    ASSERT_EQ(mine.GenerateParameters(512, 5, nullptr), 0);
    int flags = -1;
    ASSERT_EQ(mine.Check(&flags), 0);
    EXPECT_EQ(flags, 0);
    ASSERT_EQ(mine.GenerateKey(), 0);
    EXPECT_EQ(mine.Size(), 64);

    DH* dh = DH_new();
    ASSERT_NE(dh, nullptr);
    // DH_set0_pqg takes ownership of the BIGNUMs it is given, so duplicates are passed and mine
    // keeps its own p and g.
    ASSERT_EQ(DH_set0_pqg(dh, BN_dup(mine.P()), nullptr, BN_dup(mine.G())), 1);
    int dhFlags = -1;
    ASSERT_EQ(DH_check(dh, &dhFlags), 1);
    // Only the two primality bits are compared, since DH_check can also set bits about the
    // generator.
    EXPECT_EQ(dhFlags & (DH_CHECK_P_NOT_PRIME | DH_CHECK_P_NOT_SAFE_PRIME), 0);
    ASSERT_EQ(DH_generate_key(dh), 1);
    const BIGNUM* dhPub = nullptr;
    DH_get0_key(dh, &dhPub, nullptr);

    std::vector<unsigned char> ours(64), theirs(64);
    // Each side combines its own private key with the other side's public key, and both secrets
    // must match. The padded OpenSSL call keeps all 64 bytes, including any leading zeros.
    ASSERT_EQ(mine.ComputeKey(ours.data(), dhPub), 64);
    ASSERT_EQ(DH_compute_key_padded(theirs.data(), mine.PublicKey(), dh), 64);
    EXPECT_EQ(ours, theirs);
    DH_free(dh);
}

TEST(CDHGroup, ChecksAgreeWithOpenSslOnPrimeAndSafePrime)
{
    // OpenSSL's own parameters, a prime that is not safe, and a composite.
    DH* gen = DH_new();
    ASSERT_EQ(DH_generate_parameters_ex(gen, 512, 5, nullptr), 1);
    const BIGNUM* genP = nullptr;
    DH_get0_pqg(gen, &genP, nullptr, nullptr);
    BIGNUM* plain = BN_new();
    ASSERT_EQ(BN_generate_prime_ex(plain, 512, 0, nullptr, nullptr, nullptr), 1);
    BIGNUM* composite = BN_dup(plain);
    // Three times a 512-bit prime is odd but never prime, so it must carry the not-prime bit on
    // both sides.
    BN_mul_word(composite, 3);  // odd and composite
    const BIGNUM* primes[] = {genP, plain, composite};
    for (const BIGNUM* p : primes) {
        CDHGroup g;
        BIGNUM* five = BN_new();
        BN_set_word(five, 5);
        g.SetP(BN_dup(p));
        g.SetG(five);
        int mineFlags = -1;
        ASSERT_EQ(g.Check(&mineFlags), 0);

        DH* dh = DH_new();
        BIGNUM* dhFive = BN_new();
        BN_set_word(dhFive, 5);
        DH_set0_pqg(dh, BN_dup(p), nullptr, dhFive);
        int dhFlags = -1;
        ASSERT_EQ(DH_check(dh, &dhFlags), 1);
        const int both = DH_CHECK_P_NOT_PRIME | DH_CHECK_P_NOT_SAFE_PRIME;
        // The two sets of primality bits must agree for a safe prime, a plain prime and a
        // composite.
        EXPECT_EQ(mineFlags & both, dhFlags & both) << hexOf(p);
        DH_free(dh);
    }
    BN_free(plain);
    BN_free(composite);
    DH_free(gen);
}

TEST(CDHGroup, GeneratorRuleOfTheChecks)
{
    struct Case {
        unsigned long p, g;
        int flags;
    } cases[] = {
        {23, 5, 0},                                   // 23 = 3 mod 10, safe
        {47, 5, 0},                                   // 47 = 7 mod 10, safe
        {59, 5, CDHGroup::NOT_SUITABLE_GENERATOR},    // 59 = 9 mod 10: 5 is a square
        {59, 2, 0},                                   // 59 = 11 mod 24
        {23, 2, CDHGroup::NOT_SUITABLE_GENERATOR},    // 23 = 23 mod 24
        {23, 3, CDHGroup::UNABLE_TO_CHECK_GENERATOR}, // only 2 and 5 can be checked
        {13, 5, CDHGroup::CHECK_P_NOT_SAFE_PRIME},    // 13 = 3 mod 10, 6 is not prime
        {33, 5, CDHGroup::CHECK_P_NOT_PRIME},
    };
    for (const Case& c : cases) {
        // The trace value reads as p followed by two digits of g, for example 5905 for p 59 and g
        // 5.
        SCOPED_TRACE(c.p * 100 + c.g);
        CDHGroup g;
        BIGNUM* p = BN_new();
        BIGNUM* gen = BN_new();
        BN_set_word(p, c.p);
        BN_set_word(gen, c.g);
        g.SetP(p);
        g.SetG(gen);
        int flags = -1;
        ASSERT_EQ(g.Check(&flags), 0);
        EXPECT_EQ(flags, c.flags);
    }
    // A group with neither p nor g set cannot be checked at all, so Check returns -1.
    CDHGroup empty;
    int flags = 0;
    EXPECT_EQ(empty.Check(&flags), -1);
}
