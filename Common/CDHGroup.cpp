// Diffie-Hellman on OpenSSL big numbers; see CDHGroup.h for why DH_* is not used.
#include "CDHGroup.h"

#include <memory>

namespace {
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
typedef std::unique_ptr<BN_CTX, CtxFree> CtxPtr;
typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;

BIGNUM* dupOrNull(const BIGNUM* b) { return b != nullptr ? BN_dup(b) : nullptr; }

// Whether arithmetic modulo p is possible for a key pair: odd, at least 5, not too large.
bool usableModulus(const BIGNUM* p)
{
    return p != nullptr && !BN_is_negative(p) && BN_is_odd(p) && BN_num_bits(p) >= 3 &&
           BN_num_bits(p) <= CDHGroup::kMaxModulusBits && !BN_is_word(p, 3);
}

// r := a^x mod p with the exponent handled in constant time.
int modExpConstTime(BIGNUM* r, const BIGNUM* a, const BIGNUM* x, const BIGNUM* p, BN_CTX* ctx)
{
    BnPtr base(BN_new());
    BnPtr exp(BN_dup(x));
    if (!base || !exp || !BN_nnmod(base.get(), a, p, ctx))
        return 0;
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    return BN_mod_exp_mont_consttime(r, base.get(), exp.get(), p, ctx, nullptr);
}
}  // namespace

CDHGroup::CDHGroup() : m_p(nullptr), m_g(nullptr), m_priv(nullptr), m_pub(nullptr) {}

CDHGroup::CDHGroup(const CDHGroup& other)
    : m_p(dupOrNull(other.m_p)),
      m_g(dupOrNull(other.m_g)),
      m_priv(dupOrNull(other.m_priv)),
      m_pub(dupOrNull(other.m_pub))
{
    if (m_priv != nullptr)
        BN_set_flags(m_priv, BN_FLG_CONSTTIME);
}

CDHGroup& CDHGroup::operator=(const CDHGroup& other)
{
    if (this != &other) {
        CDHGroup copy(other);
        std::swap(m_p, copy.m_p);
        std::swap(m_g, copy.m_g);
        std::swap(m_priv, copy.m_priv);
        std::swap(m_pub, copy.m_pub);
    }
    return *this;
}

CDHGroup::~CDHGroup() { Clear(); }

void CDHGroup::ClearKeys()
{
    BN_clear_free(m_priv);
    BN_free(m_pub);
    m_priv = nullptr;
    m_pub = nullptr;
}

void CDHGroup::Clear()
{
    ClearKeys();
    BN_free(m_p);
    BN_free(m_g);
    m_p = nullptr;
    m_g = nullptr;
}

int CDHGroup::GenerateParameters(int bits, int generator, BN_GENCB* cb)
{
    if (bits < 8 || bits > kMaxModulusBits || generator < 2)
        return -1;
    // The residue classes that make the generator one Check() accepts: for 2, P = 11 mod 24;
    // for 5, P = 3 mod 20 (3 mod 10, and 3 mod 4 as every safe prime is).
    BnPtr add(BN_new()), rem(BN_new()), p(BN_new()), g(BN_new());
    if (!add || !rem || !p || !g || !BN_set_word(g.get(), static_cast<BN_ULONG>(generator)))
        return -1;
    bool classed = true;
    if (generator == 2)
        classed = BN_set_word(add.get(), 24) && BN_set_word(rem.get(), 11);
    else if (generator == 5)
        classed = BN_set_word(add.get(), 20) && BN_set_word(rem.get(), 3);
    else
        add.reset(), rem.reset();
    if (!classed || !BN_generate_prime_ex(p.get(), bits, 1, add.get(), rem.get(), cb))
        return -1;
    Clear();
    m_p = p.release();
    m_g = g.release();
    return 0;
}

int CDHGroup::Check(int* flags) const
{
    if (flags == nullptr || !HasGroup())
        return -1;
    *flags = 0;
    CtxPtr ctx(BN_CTX_new());
    BnPtr q(BN_new());
    if (!ctx || !q)
        return -1;

    if (BN_is_word(m_g, 2)) {
        if (BN_mod_word(m_p, 24) != 11)
            *flags |= NOT_SUITABLE_GENERATOR;
    } else if (BN_is_word(m_g, 5)) {
        BN_ULONG r = BN_mod_word(m_p, 10);
        if (r != 3 && r != 7)
            *flags |= NOT_SUITABLE_GENERATOR;
    } else {
        *flags |= UNABLE_TO_CHECK_GENERATOR;
    }

    int prime = BN_check_prime(m_p, ctx.get(), nullptr);
    if (prime < 0)
        return -1;
    if (prime == 0) {
        *flags |= CHECK_P_NOT_PRIME;
        return 0;
    }
    if (!BN_rshift1(q.get(), m_p))
        return -1;
    int safe = BN_check_prime(q.get(), ctx.get(), nullptr);
    if (safe < 0)
        return -1;
    if (safe == 0)
        *flags |= CHECK_P_NOT_SAFE_PRIME;
    return 0;
}

int CDHGroup::GenerateKey()
{
    if (!HasGroup() || !usableModulus(m_p))
        return -1;
    CtxPtr ctx(BN_CTX_new());
    BnPtr range(BN_dup(m_p)), priv(BN_secure_new()), pub(BN_new());
    // Private keys are drawn from [2, P-2]: range = P-3 values, shifted by 2.
    if (!ctx || !range || !priv || !pub || !BN_sub_word(range.get(), 3))
        return -1;
    // A key whose public value falls outside 1 < y < P-1 (the exponent is a multiple of the
    // generator's order) would be refused by the peer; draw again. Such a draw is
    // astronomically rare for a real group, so the loop is short in practice and bounded.
    for (int tries = 0; tries < 64; ++tries) {
        if (!BN_priv_rand_range(priv.get(), range.get()) || !BN_add_word(priv.get(), 2))
            return -1;
        if (!modExpConstTime(pub.get(), m_g, priv.get(), m_p, ctx.get()))
            return -1;
        if (IsPublicKeyInRange(m_p, pub.get())) {
            ClearKeys();
            BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
            m_priv = priv.release();
            m_pub = pub.release();
            return 0;
        }
    }
    return -1;
}

int CDHGroup::ComputeKey(unsigned char* out, const BIGNUM* peerPublicKey) const
{
    if (out == nullptr || !HasKeyPair() || !usableModulus(m_p) ||
        !IsPublicKeyInRange(m_p, peerPublicKey))
        return -1;
    CtxPtr ctx(BN_CTX_new());
    BnPtr secret(BN_secure_new());
    if (!ctx || !secret || !modExpConstTime(secret.get(), peerPublicKey, m_priv, m_p, ctx.get()))
        return -1;
    int size = Size();
    return BN_bn2binpad(secret.get(), out, size) == size ? size : -1;
}

int CDHGroup::Size() const { return m_p != nullptr ? BN_num_bytes(m_p) : 0; }

void CDHGroup::SetP(BIGNUM* p)
{
    if (p == nullptr)
        return;
    BN_free(m_p);
    m_p = p;
}

void CDHGroup::SetG(BIGNUM* g)
{
    if (g == nullptr)
        return;
    BN_free(m_g);
    m_g = g;
}

int CDHGroup::IsPublicKeyInRange(const BIGNUM* p, const BIGNUM* y)
{
    if (p == nullptr || y == nullptr || BN_is_negative(y) || BN_is_negative(p))
        return 0;
    BnPtr upper(BN_dup(p));
    if (!upper || !BN_sub_word(upper.get(), 1))
        return 0;
    // 1 < y < p-1
    return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, upper.get()) < 0 ? 1 : 0;
}
