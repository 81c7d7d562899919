// The crypto session with one peer: a Diffie-Hellman agreement over a 128-bit group of its own
// and DES-CBC for the frames exchanged with that peer. It moves no messages; the key
// negotiation carries its hex texts and the data plane calls EncryptMsg/DecryptMsg.
#ifndef CCRYPTOGRAM_H
#define CCRYPTOGRAM_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/des.h>

class CBiDirectionBuffer;
class CDHGroup;

// No lock of its own: used on the client's core thread or under the client lock. The hex
// getters share one text, so even reads are single-threaded.
class CCryptogram {
public:
    // Bits of the group made for every session; the wire carries 32 hex digits of P.
    static const int kGroupBits = 128;
    static const int kGenerator = 5;
    // Longest ciphertext DecryptMsg accepts.
    static const int kMaxDecryptLen = 1500;
    // Longest P, G or public key text accepted from a peer (the group's size limit).
    static const int kMaxHexDigits = 2500;
    // Longest prime taken from a peer. The wire's groups are 128 bits; a longer one would
    // only let a peer make every key derivation (and the primality test) cost far more.
    static const int kMaxPeerPrimeBits = 256;

    // Whether a peer's P text (clean hex, at most kMaxPeerPrimeBits bits, prime) may be
    // used; prints why not. Cheap: the length is checked before the primality test. A null
    // text is not refused.
    static bool AcceptsPeerPrime(const char* hexP);

    // Makes a fresh group; with a non-zero argument also the own key pair. The session is
    // not ready (m_bKeyReady 0) until a peer key has been set.
    explicit CCryptogram(int generateKeyPair);
    CCryptogram(const CCryptogram& other);
    CCryptogram& operator=(const CCryptogram& other);
    ~CCryptogram();

    // Makes a new group (and, when `generate` is non-zero, the key pair), replacing any
    // earlier one. 0, or -1 when the stream, the group or the key pair cannot be made.
    int GenerateLocalKey(int generate);
    // P, G and the peer's public key as upper- or lower-case hex texts, each may be null.
    // Given P and G replace the group and make a new own key pair for it; a given public key
    // replaces the peer's. Then derives the session key when it can (m_bKeyReady := 1).
    // Texts that are not clean hex, a P that AcceptsPeerPrime refuses, or a peer key outside
    // 1 < y < P-1, are refused before any exponentiation: -1 and nothing changes. Otherwise 1 when P and G were both given and the key pair for them was
    // made, 0 when either is missing, -1 when the key pair could not be made.
    int setEncryptParameters(const char* p, const char* g, const char* peerPubKey);
    // Derives key, IVs and indicator from the shared secret with the peer's key. 0 when
    // derived, -1 when it could not be (no group, no peer key, a prime under 16 bytes).
    int GenerateEncryptKey();
    // Sets key, IVs and indicator from the first 16 bytes of a shared secret `s` (`len` >= 16):
    // IVs s[0..7], indicator s[0], s[8], DES key s[8..15]. -1 for a shorter secret.
    int DeriveSessionKey(const unsigned char* s, int len);

    // Replaces the buffer's data by its DES-CBC ciphertext, zero-filled to a multiple of 8
    // bytes, starting from the session IV (the IV itself never changes). Works in place:
    // the data keep their start and the fill goes behind them. -1, buffer unchanged, when
    // there is no room behind the data for the fill.
    int EncryptMsg(CBiDirectionBuffer& buffer);
    // Replaces the buffer's data by its DES-CBC plaintext of the same length, in place; the
    // zero fill and indicator bytes stay for the caller. -1, buffer unchanged, for data longer than
    // kMaxDecryptLen bytes or not a multiple of 8 long.
    int DecryptMsg(CBiDirectionBuffer& buffer);
    // True when `p` is not null and its first two bytes are the indicator bytes.
    bool CompareIndicator(const char* p) const;

    // Hex texts (upper case, "05" for the generator) of P, G, the own and the peer's public
    // key; null when absent. The text is the session's and is valid only until the next
    // getter call on this session: copy it before calling another.
    char* getHexP();
    char* getHexG();
    char* getHexPubkey();
    char* getPeerHexPubkey();
    char* getHexFormatBN(const BIGNUM* bn);

    // Progress callback of group generation: does nothing, lets generation go on.
    static int cb(int p, int n, BN_GENCB* gencb);

    int m_bKeyReady;
    char m_Indicator[2];
    char* m_pHexText;
    BIO* m_pBio;
    CDHGroup* m_pDH;
    DES_key_schedule m_KeySchedule;
    DES_cblock m_DesKey;
    DES_cblock m_EncryptIV;
    DES_cblock m_DecryptIV;
    BIGNUM* m_pPeerPubKey;

private:
    void basicInit();
    void copyFrom(const CCryptogram& other);
    void releaseAll();

    static unsigned char m_logID;
};

#endif
