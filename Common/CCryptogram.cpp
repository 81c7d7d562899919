// The per-peer crypto session: group and keys through CDHGroup, DES-CBC through OpenSSL's DES
// calls (deprecated in OpenSSL 3, still provided; this file is built with those warnings off).
#include "CCryptogram.h"

#include "CBiDirectionString.h"
#include "CDHGroup.h"
#include "PLShmLogManager.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {
// Added to OpenSSL's pool before each group generation; the system's entropy source does the
// real seeding, so a fixed text serves.
const char kRandSeed[64] = "lanweave per-peer session group: fresh safe prime for each peer";

const int kDesBlock = 8;
// Bytes of the shared secret that key, IVs and indicator come from.
const int kSecretBytesUsed = 16;

unsigned int shortAddress(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

std::string textOrEmpty(const char* s) { return s != nullptr ? s : ""; }

// A peer's number text: non-empty, bounded, hex digits only (no sign, no blanks).
bool isCleanHex(const char* s)
{
    if (s == nullptr)
        return true;  // absent, not refused
    size_t n = strnlen(s, CCryptogram::kMaxHexDigits + 1);
    if (n == 0 || n > static_cast<size_t>(CCryptogram::kMaxHexDigits))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i])))  // the same in every locale
            return false;
    return true;
}

// Parses a text isCleanHex accepted; null for an absent text or a failure.
BIGNUM* parseHex(const char* s)
{
    if (s == nullptr)
        return nullptr;
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, s) == 0) {
        BN_free(bn);
        return nullptr;
    }
    return bn;
}

// Whether `len` bytes fit at the start of the buffer's data area. Found without changing the
// buffer: a move of the end index beyond the capacity is refused, an accepted one is undone.
// Runs DES-CBC over the len bytes of the buffer's data in place (len a multiple of 8, all
// within the data), from a working copy of `iv` so the session's IV never moves. The cipher
// reads each block before it writes it, so input and output may be the same bytes.
void cbcInPlace(CBiDirectionBuffer& buffer, int len, const DES_cblock& iv, DES_key_schedule* schedule, int enc)
{
    DES_cblock work;
    memcpy(work, iv, sizeof work);
    unsigned char* data = reinterpret_cast<unsigned char*>(buffer.getData());
    DES_ncbc_encrypt(data, data, len, schedule, &work, enc);
}
}  // namespace

CCryptogram::CCryptogram(int generateKeyPair)
{
    basicInit();
    GenerateLocalKey(generateKeyPair);
}

CCryptogram::CCryptogram(const CCryptogram& other)
{
    basicInit();
    copyFrom(other);
}

CCryptogram& CCryptogram::operator=(const CCryptogram& other)
{
    if (this != &other) {
        BIO* keepBio = m_pBio;
        m_pBio = nullptr;
        releaseAll();
        basicInit();
        m_pBio = keepBio;
        copyFrom(other);
    }
    return *this;
}

CCryptogram::~CCryptogram()
{
    releaseAll();
}

unsigned char CCryptogram::m_logID = 255;

void CCryptogram::basicInit()
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("Crypto", 0);
    m_bKeyReady = 0;
    m_Indicator[0] = m_Indicator[1] = 0;
    m_pHexText = nullptr;
    m_pBio = nullptr;
    m_pDH = nullptr;
    memset(&m_KeySchedule, 0, sizeof m_KeySchedule);
    memset(m_DesKey, 0, sizeof m_DesKey);
    memset(m_EncryptIV, 0, sizeof m_EncryptIV);
    memset(m_DecryptIV, 0, sizeof m_DecryptIV);
    m_pPeerPubKey = nullptr;
}

// Copies everything but the stream handle into a session fresh from basicInit.
void CCryptogram::copyFrom(const CCryptogram& other)
{
    m_bKeyReady = other.m_bKeyReady;
    memcpy(m_Indicator, other.m_Indicator, sizeof m_Indicator);
    if (other.m_pDH != nullptr)
        m_pDH = new (std::nothrow) CDHGroup(*other.m_pDH);
    memcpy(m_DesKey, other.m_DesKey, sizeof m_DesKey);
    DES_set_key_unchecked(&m_DesKey, &m_KeySchedule);
    memcpy(m_EncryptIV, other.m_EncryptIV, sizeof m_EncryptIV);
    memcpy(m_DecryptIV, other.m_DecryptIV, sizeof m_DecryptIV);
    if (other.m_pHexText != nullptr)
        m_pHexText = OPENSSL_strdup(other.m_pHexText);
    if (other.m_pPeerPubKey != nullptr)
        m_pPeerPubKey = BN_dup(other.m_pPeerPubKey);
}

void CCryptogram::releaseAll()
{
    OPENSSL_free(m_pHexText);
    m_pHexText = nullptr;
    BN_free(m_pPeerPubKey);
    m_pPeerPubKey = nullptr;
    delete m_pDH;
    m_pDH = nullptr;
    if (m_pBio != nullptr)
        BIO_free(m_pBio);  // made with BIO_NOCLOSE: standard output stays open
    m_pBio = nullptr;
    OPENSSL_cleanse(&m_KeySchedule, sizeof m_KeySchedule);
    OPENSSL_cleanse(m_DesKey, sizeof m_DesKey);
}

int CCryptogram::cb(int, int, BN_GENCB*) { return 1; }

int CCryptogram::GenerateLocalKey(int generate)
{
    RAND_seed(kRandSeed, sizeof kRandSeed);
    if (m_pBio == nullptr) {
        m_pBio = BIO_new_fp(stdout, BIO_NOCLOSE);
        if (m_pBio == nullptr)
            return -1;
    }
    BN_GENCB* gencb = BN_GENCB_new();
    if (gencb == nullptr)
        return -1;
    BN_GENCB_set(gencb, &CCryptogram::cb, m_pBio);

    CDHGroup* group = new (std::nothrow) CDHGroup();
    int flags = 0;
    bool made = group != nullptr && group->GenerateParameters(kGroupBits, kGenerator, gencb) == 0 &&
                group->Check(&flags) == 0;
    BN_GENCB_free(gencb);
    if (made) {
        static const struct {
            int flag;
            const char* line;
        } kCheckLines[] = {
            {CDHGroup::CHECK_P_NOT_PRIME, "p value is not prime\n"},
            {CDHGroup::CHECK_P_NOT_SAFE_PRIME, "p value is not a safe prime\n"},
            {CDHGroup::UNABLE_TO_CHECK_GENERATOR, "unable to check the generator value\n"},
            {CDHGroup::NOT_SUITABLE_GENERATOR, "the g value is not a generator\n"},
        };
        for (const auto& c : kCheckLines)
            if (flags & c.flag)
                printf("%s", c.line);
    }
    if (!made || (generate != 0 && group->GenerateKey() != 0)) {
        delete group;
        return -1;
    }
    delete m_pDH;
    m_pDH = group;

    std::string p = textOrEmpty(getHexP());
    std::string g = textOrEmpty(getHexG());
    printf("CryptDbg p in CCryptogram::GenerateLocalKey: %s (this=%.8X)\n", p.c_str(), shortAddress(this));
    printf("CryptDbg g in CCryptogram::GenerateLocalKey: %s (this=%.8X)\n", g.c_str(), shortAddress(this));
    return 0;
}

int CCryptogram::setEncryptParameters(const char* p, const char* g, const char* peerPubKey)
{
    static const char* const kNames[] = {"p", "g", "pubkey"};
    const char* texts[] = {p, g, peerPubKey};
    for (int i = 0; i < 3; ++i) {
        if (!isCleanHex(texts[i])) {
            printf("CryptDbg refused %s in CCryptogram::setEncryptParameters: not a hex number\n",
                   kNames[i]);
            return -1;
        }
    }
    if (p != nullptr && !AcceptsPeerPrime(p))
        return -1;
    BIGNUM* newP = parseHex(p);
    BIGNUM* newG = parseHex(g);
    BIGNUM* newPub = parseHex(peerPubKey);
    bool parsed = (p == nullptr || newP != nullptr) && (g == nullptr || newG != nullptr) &&
                  (peerPubKey == nullptr || newPub != nullptr);
    // The prime the peer's key will be used with: the given one when it replaces ours.
    const BIGNUM* prime = newP != nullptr && m_pDH != nullptr ? newP
                          : m_pDH != nullptr                  ? m_pDH->P()
                                                              : nullptr;
    if (!parsed || (newPub != nullptr && prime != nullptr &&
                    !CDHGroup::IsPublicKeyInRange(prime, newPub))) {
        if (parsed)
            printf("CryptDbg refused pubkey in CCryptogram::setEncryptParameters: out of range\n");
        BN_free(newP);
        BN_free(newG);
        BN_free(newPub);
        return -1;
    }

    if (newP != nullptr && m_pDH != nullptr) {
        printf("Now set p:%s\n", p);
        m_pDH->SetP(newP);
        newP = nullptr;
    }
    if (newG != nullptr && m_pDH != nullptr) {
        printf("Now set g:%s\n", g);
        m_pDH->SetG(newG);
        newG = nullptr;
    }
    BN_free(newP);
    BN_free(newG);
    if (newPub != nullptr) {
        printf("Now set pubkey:%s\n", peerPubKey);
        BN_free(m_pPeerPubKey);
        m_pPeerPubKey = newPub;
    }

    bool groupGiven = p != nullptr && g != nullptr;
    if (groupGiven && (m_pDH == nullptr || m_pDH->GenerateKey() != 0)) {
        printf("DH_generate_key failed in CCryptogram::setEncryptParameters!\n");
        return -1;
    }
    if (GenerateEncryptKey() == 0)
        m_bKeyReady = 1;
    return groupGiven ? 1 : 0;
}

bool CCryptogram::AcceptsPeerPrime(const char* hexP)
{
    if (hexP == nullptr)
        return true;
    const char* why = nullptr;
    BIGNUM* p = nullptr;
    if (!isCleanHex(hexP) || (p = parseHex(hexP)) == nullptr) {
        why = "not a hex number";
    } else if (BN_num_bits(p) > kMaxPeerPrimeBits) {
        why = "longer than 256 bits";
    } else {
        BN_CTX* ctx = BN_CTX_new();
        if (ctx == nullptr || BN_check_prime(p, ctx, nullptr) != 1)
            why = "not a prime";
        BN_CTX_free(ctx);
    }
    BN_free(p);
    if (why != nullptr)
        printf("CryptDbg refused p in CCryptogram::setEncryptParameters: %s\n", why);
    return why == nullptr;
}

int CCryptogram::GenerateEncryptKey()
{
    if (m_pDH == nullptr || !m_pDH->HasGroup() || m_pPeerPubKey == nullptr) {
        printf("dh_context or PeerSharedKey not initialized in CCryptogram::GenerateEncryptKey\n");
        return -1;
    }
    int size = m_pDH->Size();
    if (size < kSecretBytesUsed) {
        printf("CryptDbg prime of %d bytes too short in CCryptogram::GenerateEncryptKey\n", size);
        return -1;
    }
    std::vector<unsigned char> secret(static_cast<size_t>(size));
    int made = m_pDH->ComputeKey(secret.data(), m_pPeerPubKey);
    if (made == size)
        DeriveSessionKey(secret.data(), size);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (made != size) {
        printf("CryptDbg DH_compute_key failed in CCryptogram::GenerateEncryptKey\n");
        return -1;
    }
    std::string hp = textOrEmpty(getHexP());
    std::string hg = textOrEmpty(getHexG());
    std::string hpub = textOrEmpty(getPeerHexPubkey());
    printf("!!!!!p in key generation: %s\n", hp.c_str());
    printf("!!!!!g in key generation: %s\n", hg.c_str());
    printf("!!!!!pubkey in key generation: %s\n", hpub.c_str());
    return 0;
}

int CCryptogram::DeriveSessionKey(const unsigned char* s, int len)
{
    if (s == nullptr || len < kSecretBytesUsed)
        return -1;
    memcpy(m_EncryptIV, s, kDesBlock);
    memcpy(m_DecryptIV, s, kDesBlock);
    m_Indicator[0] = static_cast<char>(s[0]);
    m_Indicator[1] = static_cast<char>(s[8]);
    memcpy(m_DesKey, s + 8, kDesBlock);
    // Parity bits are left as derived and weak keys are not refused: the peer does the same.
    DES_set_key_unchecked(&m_DesKey, &m_KeySchedule);
    return 0;
}

int CCryptogram::EncryptMsg(CBiDirectionBuffer& buffer)
{
    int n = buffer.getDataLen();
    int padded = (n + kDesBlock - 1) / kDesBlock * kDesBlock;
    if (n == 0)
        return 0;
    // The zero fill goes behind the data, into the buffer's own room: no scratch copy of
    // the users' frame is made, so none is left to wipe.
    if (padded > n && buffer.push_end_index(padded - n) != 0) {
        printf("CryptDbg no room for %d enciphered bytes in CCryptogram::EncryptMsg\n", padded);
        return -1;
    }
    memset(buffer.getData() + n, 0, static_cast<size_t>(padded - n));
    cbcInPlace(buffer, padded, m_EncryptIV, &m_KeySchedule, DES_ENCRYPT);
    return 0;
}

int CCryptogram::DecryptMsg(CBiDirectionBuffer& buffer)
{
    int n = buffer.getDataLen();
    if (n > kMaxDecryptLen || n % kDesBlock != 0)
        return -1;
    if (n == 0)
        return 0;
    cbcInPlace(buffer, n, m_DecryptIV, &m_KeySchedule, DES_DECRYPT);
    return 0;
}

bool CCryptogram::CompareIndicator(const char* p) const
{
    return p != nullptr && p[0] == m_Indicator[0] && p[1] == m_Indicator[1];
}

char* CCryptogram::getHexFormatBN(const BIGNUM* bn)
{
    OPENSSL_free(m_pHexText);
    m_pHexText = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    return m_pHexText;
}

char* CCryptogram::getHexP() { return getHexFormatBN(m_pDH != nullptr ? m_pDH->P() : nullptr); }

char* CCryptogram::getHexG() { return getHexFormatBN(m_pDH != nullptr ? m_pDH->G() : nullptr); }

char* CCryptogram::getHexPubkey()
{
    return getHexFormatBN(m_pDH != nullptr ? m_pDH->PublicKey() : nullptr);
}

char* CCryptogram::getPeerHexPubkey() { return getHexFormatBN(m_pPeerPubKey); }
