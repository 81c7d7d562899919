// Digests of whole texts: CMD5, the salted DdnsPasswd and the password digest form.
#include "md5class.h"

#include "file_md5.h"

#include <cstring>
#include <string>

const char kDdnsPasswdSalt[] = "wirpo&*(~;:";

CMD5::CMD5() = default;

CMD5::CMD5(const char* text)
{
    setPlainText(text);
}

CMD5::~CMD5() = default;

void CMD5::setPlainText(const char* text)
{
    // The pointer is stored before the null check, so m_plainText can be null. calcDigest reads it
    // only when it is not null.
    m_plainText = text;
    if (text == nullptr) {
        m_valid = false;
        memset(m_digest, 0, sizeof m_digest);
        memset(m_hexDigest, 0, sizeof m_hexDigest);
        return;
    }
    calcDigest();
}

void CMD5::calcDigest()
{
    lanmd5::MD5 md5(reinterpret_cast<const unsigned char*>(m_plainText),
                    static_cast<unsigned int>(strlen(m_plainText)));
    memcpy(m_digest, md5.digest(), sizeof m_digest);
    std::string hex = md5.toString();
    // At most 32 digits are copied and the last byte is set to NUL, so m_hexDigest is always
    // terminated.
    hex.copy(m_hexDigest, sizeof m_hexDigest - 1);
    m_hexDigest[sizeof m_hexDigest - 1] = '\0';
    m_valid = true;
}

const char* CMD5::getMD5Digest() const
{
    return m_valid ? m_hexDigest : nullptr;
}

const unsigned char* CMD5::getMD5Bin() const
{
    return m_valid ? m_digest : nullptr;
}

int DdnsPasswd(const char* password, char* out)
{
    if (password == nullptr || out == nullptr) {
        if (out != nullptr)
            *out = '\0';
        return 0;
    }
    // The salt comes first and the password after it. The digest covers the bytes of both up to
    // the password's NUL.
    std::string salted = std::string(kDdnsPasswdSalt) + password;
    CMD5 md5(salted.c_str());
    // The text is not null here, so getMD5Digest is not null either. The 33 bytes copied are the
    // 32 digits and their NUL.
    memcpy(out, md5.getMD5Digest(), 33);
    return 32;
}

void MakePasswdDigest(const char* password, char* out)
{
    // A null password is digested as the empty text.
    CMD5 md5(password ? password : "");
    out[0] = 0x01;
    memcpy(out + 1, md5.getMD5Digest(), 32);
    // The form is 0x01 and 32 digits, which fill out[0..32], and then the NUL goes to out[33].
    out[kPasswdDigestSize - 1] = '\0';
}
