// CMD5: the MD5 digest of a NUL-terminated text as raw bytes and lower-case hexadecimal;
// DdnsPasswd, the salted password digest; and MakePasswdDigest, the password form the
// front ends hand to the client. Not an incremental digest (see file_md5.h).
#ifndef MD5CLASS_H
#define MD5CLASS_H

class CMD5 {
public:
    // No digest yet: both getters give null.
    CMD5();
    // Digests `text` at once, like setPlainText.
    explicit CMD5(const char* text);
    virtual ~CMD5();

    // Digests the strlen(text) bytes of `text`. The pointer is kept, not the text; it only
    // has to stay valid during the call. A null text is "no value": the digest is dropped
    // and both getters give null.
    void setPlainText(const char* text);

    // The 32 lower-case hexadecimal digits, or null before any digest. Valid while the
    // object lives and until the next setPlainText.
    const char* getMD5Digest() const;
    // The 16 raw digest bytes, or null before any digest.
    const unsigned char* getMD5Bin() const;

private:
    void calcDigest();

    bool m_valid = false;
    unsigned char m_digest[16] = {};
    char m_hexDigest[33] = {};
    const char* m_plainText = nullptr;
};

// The salt put in front of the password by DdnsPasswd.
extern const char kDdnsPasswdSalt[];

// Writes the 32 lower-case hexadecimal digits (and a NUL) of MD5(salt + password) into
// `out`, which holds at least 33 bytes, and returns 32. A null password or a null `out`
// is "no value": nothing is digested, `out` (when given) becomes "" and 0 is returned.
int DdnsPasswd(const char* password, char* out);

// Bytes of the password digest form with its NUL: 0x01, 32 hex digits, NUL.
const int kPasswdDigestSize = 34;

// Writes the password digest form into `out` (at least kPasswdDigestSize bytes): the byte
// 0x01, the 32 lower-case hexadecimal digits of MD5 of the password's bytes (no salt), and
// a NUL. It always digests, also a text that already starts with 0x01; a null password is
// the empty one. The client accepts this form as the password itself.
void MakePasswdDigest(const char* password, char* out);

#endif
