// The windowed program's user defaults: QSettings in the user's configuration folder, with
// the program's built-in defaults as the fallback of every key. No password or digest is
// ever kept here; those live in the credential store.
#ifndef USERDEFAULTS_H
#define USERDEFAULTS_H

#include <QSettings>
#include <QString>
#include <QUrl>
#include <QVariant>

class UserDefaults {
public:
    // The keys the windows read and write.
    static const char* const GROUP;          // text: the last group logged in with
    static const char* const USER;           // text: the last user name
    static const char* const SAVEPASSWORD;   // bool: whether the password is remembered
    static const char* const IP;             // text: the virtual address of the last login
    static const char* const WEB_HOST;       // text: host of the QR URL, help and register pages
    static const char* const QR_DES_KEY;     // text: the key of the QR payload

    // file empty: the program's own settings file; a test passes a file of its own.
    explicit UserDefaults(const QString& file = QString());

    // The stored value, else the built-in default (an invalid QVariant for unknown keys).
    QVariant value(const char* key) const;
    QString text(const char* key) const { return value(key).toString(); }
    bool flag(const char* key) const { return value(key).toBool(); }
    void setValue(const char* key, const QVariant& v);
    void remove(const char* key);
    void sync() { m_settings.sync(); }

    // A page of the maker's web site: "http://" + WEB_HOST + pathAndQuery; an empty URL
    // when the host is empty or the URL too long.
    QUrl webPage(const char* pathAndQuery) const;

private:
    mutable QSettings m_settings;
};

#endif
