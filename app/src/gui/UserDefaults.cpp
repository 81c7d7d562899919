// The user defaults and the program's built-in defaults (what the settings give before the
// user ever logged in).
#include "UserDefaults.h"

#include "QRPayload.h"
#include "des.h"


// These strings are both the INI key names and the lookup keys of the built-in table, which
// compares them by content, so a caller's own copy of the same text also works.
const char* const UserDefaults::GROUP = "GROUP";
const char* const UserDefaults::USER = "USER";
const char* const UserDefaults::SAVEPASSWORD = "SAVEPASSWORD";
const char* const UserDefaults::IP = "IP";
const char* const UserDefaults::WEB_HOST = "WEB_HOST";
const char* const UserDefaults::QR_DES_KEY = "QR_DES_KEY";

namespace {

struct BuiltIn {
    const char* key;
    QVariant value;
};

// The fallback of every key, as a table so that a new setting is one line.
const BuiltIn& builtInDefault(const char* key)
{
    static const BuiltIn table[] = {
        {UserDefaults::GROUP, QString()},
        {UserDefaults::USER, QString()},
        {UserDefaults::SAVEPASSWORD, false},
        {UserDefaults::IP, QString()},
        {UserDefaults::WEB_HOST, QStringLiteral("www.lanweave.example")},
        {UserDefaults::QR_DES_KEY, QString::fromLatin1(kDefaultQrDesKey)},
    };
    // Returned for an unknown key, so value() then falls back to an invalid QVariant.
    static const BuiltIn none{"", QVariant()};
    for (const BuiltIn& b : table)
        if (qstrcmp(b.key, key) == 0)
            return b;
    return none;
}

}  // namespace

// With an empty name, a user-scope INI QSettings for lanweave/pelto-gui is built only to get its
// path, and that path is then opened in INI format.
UserDefaults::UserDefaults(const QString& file)
    : m_settings(file.isEmpty() ? QSettings(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("lanweave"),
                                            QStringLiteral("pelto-gui"))
                                          .fileName()
                                : file,
                 QSettings::IniFormat)
{
}

QVariant UserDefaults::value(const char* key) const
{
    return m_settings.value(QLatin1String(key), builtInDefault(key).value);
}

void UserDefaults::setValue(const char* key, const QVariant& v)
{
    m_settings.setValue(QLatin1String(key), v);
}

void UserDefaults::remove(const char* key)
{
    m_settings.remove(QLatin1String(key));
}

QUrl UserDefaults::webPage(const char* pathAndQuery) const
{
    char url[kQRUrlSize];
    QByteArray host = text(WEB_HOST).toUtf8();
    // The URL is written into a fixed buffer of kQRUrlSize bytes; a negative result gives an empty
    // QUrl rather than a cut-off one.
    if (make_web_url(host.constData(), pathAndQuery, url, sizeof url) < 0)
        return QUrl();
    return QUrl(QString::fromUtf8(url));
}
