// The information view: its fields, the QR image read back with zbarimg to the URL whose
// payload deciphers to this login, no image (and a running program) when the image cannot
// be written, and the logout button.
#include "GuiTestKit.h"

#include "DocumentsFolder.h"
#include "InfoViewController.h"
#include "des.h"
#include "peltoDelegate.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>


namespace {

class CountingDelegate : public peltoDelegate {
public:
    // Counts each call the view makes on its delegate.
    void logout() override { ++logouts; }
    void cancel_login() override { ++cancels; }
    int logouts = 0, cancels = 0;
};

class InfoView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The view shows group, user and address from these settings.
        defaults.setValue(UserDefaults::GROUP, QStringLiteral("g1"));
        defaults.setValue(UserDefaults::USER, QStringLiteral("u1"));
        defaults.setValue(UserDefaults::IP, QStringLiteral("10.1.0.5"));
        char buf[64] = {0};
        // The digest of "pw" goes into a zeroed buffer, so it is terminated for fromLatin1.
        digester.get_encryption_passwd("pw", buf);
        digest = QString::fromLatin1(buf);
        // Any image left by an earlier test is removed, so a check on the file sees only this
        // test's view.
        QFile::remove(qrPath());
    }
    static QString qrPath() { return QString::fromStdString(DocumentsPath("qrimg.png")); }
    // Each call makes a new view over the same settings and digest; the image file exists once the
    // view is made.
    std::unique_ptr<InfoViewController> make()
    {
        auto v = std::make_unique<InfoViewController>(&delegate, defaults, digest, nullptr);
        v->resize(380, 520);
        v->show();
        return v;
    }
    QString text(InfoViewController* v, const char* name)
    {
        return v->findChild<QLabel*>(QLatin1String(name))->text();
    }

    TempDir dir;
    UserDefaults defaults{QString::fromStdString(dir.path() + "/pelto-gui.conf")};
    PLThread digester;
    QString digest;
    CountingDelegate delegate;
};

TEST_F(InfoView, QrImageDecodesToThisLogin)
{
    defaults.setValue(UserDefaults::WEB_HOST, QStringLiteral("qr.test"));
    qint64 before = QDateTime::currentSecsSinceEpoch();
    auto v = make();
    EXPECT_EQ(text(v.get(), "group"), QStringLiteral("g1"));
    EXPECT_EQ(text(v.get(), "user"), QStringLiteral("u1"));
    EXPECT_EQ(text(v.get(), "ip"), QStringLiteral("10.1.0.5"));
    QPixmap shown = v->findChild<QLabel*>("img")->pixmap();
    ASSERT_FALSE(shown.isNull());
    QImage file(qrPath());
    EXPECT_EQ(shown.size(), file.size());
    // Neither the group nor others may read the image file.
    EXPECT_EQ(QFile::permissions(qrPath()) & (QFile::ReadOther | QFile::ReadGroup), 0);

    QProcess zbar;
    // zbarimg prints only the code's text (--raw) and nothing else (-q); it gets at most 20 s.
    zbar.start(QStringLiteral("zbarimg"), {"--nodbus", "-q", "--raw", qrPath()});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    QString url = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(url.startsWith(QStringLiteral("http://qr.test/productPhone.php?p="))) << url.toStdString();
    QUrlQuery query{QUrl(url)};
    EXPECT_EQ(query.queryItemValue("prod"), QStringLiteral("lanweave"));
    QByteArray hex = query.queryItemValue("p").toLatin1();
    unsigned char plain[1024];
    // The p parameter is the hex text of the payload enciphered with this key. The capacity is one
    // short of the array, leaving room for the terminator decrypt_from_str writes.
    int n = decrypt_from_str("plovekrast", hex.constData(), hex.size(), plain, sizeof plain - 1);
    ASSERT_GT(n, 0);
    QJsonObject payload = QJsonDocument::fromJson(QByteArray(reinterpret_cast<char*>(plain), n)).object();
    // QJsonObject lists its keys sorted, so this checks that the payload has exactly the keys g,
    // p, t and u.
    EXPECT_EQ(payload.keys(), (QStringList{"g", "p", "t", "u"}));
    EXPECT_EQ(payload["g"].toString(), QStringLiteral("g1"));
    EXPECT_EQ(payload["u"].toString(), QStringLiteral("u1"));
    // p holds the digest in base64. t is a time in seconds taken while the view was made, so it
    // lies between before and now.
    EXPECT_EQ(QByteArray::fromBase64(payload["p"].toString().toLatin1()), digest.toLatin1());
    qint64 t = payload["t"].toString().toLongLong();
    EXPECT_GE(t, before);
    EXPECT_LE(t, QDateTime::currentSecsSinceEpoch());
    saveShot(v.get(), "information-view");
}

TEST_F(InfoView, AnImageThatCannotBeWrittenLeavesNoImage)
{
    // A folder where the image should go: no file can be made there, not even by root.
    ASSERT_TRUE(QDir().mkpath(qrPath()));
    {
        // The braces destroy this view before its folder is removed.
        auto v = make();
        EXPECT_TRUE(v->findChild<QLabel*>("img")->pixmap().isNull());
        EXPECT_EQ(text(v.get(), "ip"), QStringLiteral("10.1.0.5"));
    }
    ASSERT_TRUE(QDir(qrPath()).removeRecursively());

    // An image of an earlier login is there; a web host that makes no URL gives no image,
    // and the stale one is not shown.
    auto earlier = make();
    ASSERT_TRUE(QFile::exists(qrPath()));
    // An empty web host makes no URL.
    defaults.setValue(UserDefaults::WEB_HOST, QString());
    auto v = make();
    EXPECT_TRUE(v->findChild<QLabel*>("img")->pixmap().isNull());
    // The earlier login's image file is gone as well.
    EXPECT_FALSE(QFile::exists(qrPath()));
    EXPECT_EQ(text(v.get(), "group"), QStringLiteral("g1"));
}

TEST_F(InfoView, TheImageIsOwnerOnlyAndGoesWithTheView)
{
    auto v = make();
    ASSERT_TRUE(QFile::exists(qrPath()));
    EXPECT_EQ(QFile::permissions(qrPath()),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // Destroying the view deletes its image file.
    v.reset();
    EXPECT_FALSE(QFile::exists(qrPath()));
}

TEST_F(InfoView, LogoutCallsTheDelegateOnceAndRemovesTheView)
{
    auto v = make();
    // Clicking logout deletes the view through a posted deletion, so ownership passes to a
    // QPointer, which turns null once flushDeletes runs that deletion.
    QPointer<InfoViewController> watch = v.release();
    QTest::mouseClick(watch->findChild<QPushButton*>("btn_logout"), Qt::LeftButton);
    EXPECT_EQ(delegate.logouts, 1);
    EXPECT_FALSE(watch->isVisible());
    flushDeletes();
    EXPECT_TRUE(watch.isNull());
    EXPECT_FALSE(QFile::exists(qrPath()));
}

}  // namespace
