// A Diffie-Hellman group (prime P, generator G) with one key pair, computed with OpenSSL's big
// numbers. Peers exchange 128-bit groups, which OpenSSL's own DH calls refuse as too small;
// this class is not a general DH implementation and offers no protection a 128-bit group lacks.
#ifndef CDHGROUP_H
#define CDHGROUP_H

#include <openssl/bn.h>

class CDHGroup {
public:
    // Bits of Check()'s result; the same values as OpenSSL's DH_check flags.
    enum {
        CHECK_P_NOT_PRIME = 0x01,
        CHECK_P_NOT_SAFE_PRIME = 0x02,
        UNABLE_TO_CHECK_GENERATOR = 0x04,
        NOT_SUITABLE_GENERATOR = 0x08
    };
    // Largest prime, in bits, that a group accepts from outside, as OpenSSL's DH did.
    static const int kMaxModulusBits = 10000;

    // An empty group: no P, no G, no keys.
    CDHGroup();
    // Deep copy of the group and both keys.
    CDHGroup(const CDHGroup& other);
    CDHGroup& operator=(const CDHGroup& other);
    ~CDHGroup();

    // Makes a fresh safe prime of `bits` bits for `generator` (2 or 5 give a prime for which
    // Check() accepts the generator) and drops any key pair. `cb` may be null. 0 or -1.
    int GenerateParameters(int bits, int generator, BN_GENCB* cb);
    // Runs the four group checks and writes their flags (above) to `flags`. Returns 0 when
    // the checks ran, -1 without a group or when a check could not run.
    int Check(int* flags) const;
    // Makes the own key pair for the current group: a private key from the secure random
    // range [2, P-2] and the public key G^x mod P, computed in constant time. Needs an odd P
    // of at least 5 and at most kMaxModulusBits bits. 0 or -1 (keys unchanged).
    int GenerateKey();
    // Writes the shared secret peer^x mod P to `out` as exactly Size() big-endian bytes
    // (left-padded with zeros). Refuses (-1) without a key pair or a public key outside
    // 1 < y < P-1. Returns Size() on success.
    int ComputeKey(unsigned char* out, const BIGNUM* peerPublicKey) const;
    // Bytes of P (0 without a group).
    int Size() const;

    // Replace P or G with the given number; the group takes ownership (null is ignored).
    // A changed group needs GenerateKey() before ComputeKey().
    void SetP(BIGNUM* p);
    void SetG(BIGNUM* g);

    bool HasGroup() const { return m_p != nullptr && m_g != nullptr; }
    bool HasKeyPair() const { return m_priv != nullptr && m_pub != nullptr; }
    // Null when absent. Owned by the group.
    const BIGNUM* P() const { return m_p; }
    const BIGNUM* G() const { return m_g; }
    const BIGNUM* PublicKey() const { return m_pub; }

    // 1 when 1 < y < p-1, else 0 (also for null numbers).
    static int IsPublicKeyInRange(const BIGNUM* p, const BIGNUM* y);

private:
    void Clear();
    void ClearKeys();

    BIGNUM* m_p;
    BIGNUM* m_g;
    BIGNUM* m_priv;
    BIGNUM* m_pub;
};

#endif
