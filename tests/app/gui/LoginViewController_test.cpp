// The login window driven as a person would, over a worker object whose status the test
// sets: the status table (what each status does while logging in and while online), the
// time-out, cancel and logout, the form's values on their way to the worker object and the
// credential store, the web pages, and closing the window.
#include "GuiTestKit.h"

#include "CStunClient.h"
#include "DocumentsFolder.h"
#include "InfoViewController.h"
#include "LoginingViewController.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <functional>
#include <sys/stat.h>

namespace {

class LoginWindow : public GuiFixture {
protected:
    void type(const char* field, const QString& text)
    {
        QLineEdit* e = child<QLineEdit>(field);
        e->clear();
        QTest::keyClicks(e, text);
    }
    void pressLogin() { QTest::mouseClick(child<QPushButton>("btnLogin"), Qt::LeftButton); }
    void loginAs(const char* g, const char* u, const char* p)
    {
        type("group", QString::fromUtf8(g));
        type("user", QString::fromUtf8(u));
        type("password", QString::fromUtf8(p));
        pressLogin();
        flushDeletes();
    }
    // One tick of the 0.5 s check (status s) or of the 1 s monitor.
    void check(int s)
    {
        client.statusNow = s;
        login->login_check_fun();
        flushDeletes();
    }
    void monitor(int s)
    {
        client.statusNow = s;
        login->pelto_monitor();
        flushDeletes();
    }
    // What the credential store holds under item, "(none)" when nothing.
    std::string kept(const char* item)
    {
        std::string v;
        return store.load(item, "", &v) == 0 ? v : std::string("(none)");
    }
};

enum Top { FORM, OVERLAY, INFO };
struct Step {
    bool onMonitor;   // the 1 s monitor, else the 0.5 s check
    int status;
};
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    Top top;
    const char* alert;   // the one alert's text, or null for none
};

TEST_F(LoginWindow, StatusSequences)
{
    const bool C = false, M = true;
    const SequenceCase cases[] = {
        {"still logging in", {{C, -1}, {C, 0}, {C, 1}, {C, 4}}, OVERLAY, nullptr},
        {"online", {{C, 1}, {C, 2}}, INFO, nullptr},
        {"wrong password", {{C, 1}, {C, 3}}, FORM, "用户名或密码错误"},
        {"tap failure", {{C, 5}}, FORM, "VPN设备打开失败"},
        {"logged in elsewhere", {{C, 6}}, FORM, "此账户在其他地方登录"},
        {"kicked by the administrator", {{C, 7}}, FORM, "此账户被管理员强制下线"},
        {"network abnormal", {{C, 9}}, FORM, "网络异常"},
        {"unknown status", {{C, 42}}, FORM, "网络超时"},
        {"online, then logging in again", {{C, 2}, {M, 2}, {M, 4}}, OVERLAY, nullptr},
        {"online, then network abnormal", {{C, 2}, {M, 9}}, OVERLAY, nullptr},
        {"online, relogin, online again", {{C, 2}, {M, 1}, {M, 0}, {M, 2}}, INFO, nullptr},
        {"online, then logged in elsewhere", {{C, 2}, {M, 6}}, FORM, "此账户在其他地方登录"},
        {"online, then kicked", {{C, 2}, {M, 4}, {M, 7}}, FORM, "此账户被管理员强制下线"},
        {"online, then an unknown status", {{C, 2}, {M, 42}, {M, 2}}, INFO, nullptr},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        loginAs("g1", "u1", "pw");
        int stopsBefore = client.stops;
        int releasesBefore = client.releases;
        for (const Step& s : c.steps)
            s.onMonitor ? monitor(s.status) : check(s.status);

        EXPECT_EQ(shown<LoginingViewController>() != nullptr, c.top == OVERLAY);
        EXPECT_EQ(shown<InfoViewController>() != nullptr, c.top == INFO);
        std::vector<QMessageBox*> a = alerts();
        if (c.alert) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0]->informativeText(), QString::fromUtf8(c.alert));
            EXPECT_EQ(a[0]->icon(), QMessageBox::Critical);
            EXPECT_EQ(a[0]->windowModality(), Qt::WindowModal);
            EXPECT_EQ(client.stops, stopsBefore + 1);
            // Let go of at once, not at the next login: its device and port go now.
            EXPECT_EQ(client.releases, releasesBefore + 1);
            EXPECT_TRUE(formEnabled());
            for (const char* t : {"login_check", "login_timeout", "pelto_thread_monitor"})
                EXPECT_FALSE(timerActive(t)) << t;
        } else {
            EXPECT_TRUE(a.empty());
            EXPECT_EQ(client.stops, stopsBefore);
            EXPECT_EQ(client.releases, releasesBefore);
            EXPECT_FALSE(formEnabled());
        }
        if (c.top == INFO) {
            EXPECT_TRUE(timerActive("pelto_thread_monitor"));
            EXPECT_FALSE(timerActive("login_check"));
            EXPECT_FALSE(timerActive("login_timeout"));
            EXPECT_EQ(defaults->text(UserDefaults::IP), QStringLiteral("10.1.0.5"));
            EXPECT_EQ(shown<InfoViewController>()->findChild<QLabel*>("ip")->text(),
                      QStringLiteral("10.1.0.5"));
        }
        if (c.top == OVERLAY && c.steps[0].onMonitor == false && c.steps.size() == 4) {
            EXPECT_TRUE(timerActive("login_check"));
            EXPECT_TRUE(timerActive("login_timeout"));
        }
        closeAlerts();
    }
}

TEST_F(LoginWindow, TheTimeOutEndsALoginThatNeverArrives)
{
    login->timeout_seconds = 0.2f;
    loginAs("g1", "u1", "pw");
    client.statusNow = SVRQUIT_STATUS;
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !alerts().empty(); }, 5000));
    flushDeletes();
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->informativeText(), QStringLiteral("网络超时"));
    EXPECT_EQ(client.stops, 1);
    EXPECT_EQ(client.releases, 2) << "the login's release and the time-out's";
    EXPECT_TRUE(formEnabled());
    EXPECT_EQ(shown<LoginingViewController>(), nullptr);
    // Nothing is left running that could raise a second alert.
    QTest::qWait(700);
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(LoginWindow, CancelReleasesTheClientAndShowsTheForm)
{
    loginAs("g1", "u1", "pw");
    check(LOGINING_STATUS);
    ASSERT_NE(shown<LoginingViewController>(), nullptr);
    QTest::mouseClick(child<QPushButton>("btn_cannel_login"), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(shown<LoginingViewController>(), nullptr);
    EXPECT_EQ(client.stops, 1);
    EXPECT_EQ(client.releases, 2) << "the login's release and the cancel's";
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(formEnabled());
    for (const char* t : {"login_check", "login_timeout", "pelto_thread_monitor"})
        EXPECT_FALSE(timerActive(t)) << t;
}

// Logout stops the client and releases it at once (so that the user is logged out
// everywhere), and stops every timer.
TEST_F(LoginWindow, LogoutReleasesTheClientAndStopsEveryTimer)
{
    loginAs("g1", "u1", "pw");
    check(ONLINE_STATUS);
    ASSERT_NE(shown<InfoViewController>(), nullptr);
    QTest::mouseClick(child<QPushButton>("btn_logout"), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(shown<InfoViewController>(), nullptr);
    EXPECT_EQ(client.stops, 1);
    EXPECT_EQ(client.releases, 2) << "the login's release and the logout's";
    EXPECT_TRUE(formEnabled());
    for (const char* t : {"login_check", "login_timeout", "pelto_thread_monitor"})
        EXPECT_FALSE(timerActive(t)) << t;
    // The stopped client falls back; nothing may bring a view back over the form.
    client.statusNow = LOGINING_STATUS;
    QTest::qWait(1200);
    flushDeletes();
    EXPECT_EQ(shown<LoginingViewController>(), nullptr);
    EXPECT_EQ(shown<InfoViewController>(), nullptr);
    EXPECT_TRUE(alerts().empty());

    // And the next login starts from the overlay again.
    loginAs("g1", "u1", "pw");
    EXPECT_NE(shown<LoginingViewController>(), nullptr);
    EXPECT_EQ(client.releases, 3);
}

// The QR image holds the login (its digest is as good as the password): it is on disk,
// owner-only, while the information view shows it, and gone whichever way the view goes.
TEST_F(LoginWindow, TheQrImageLivesOnlyAsLongAsTheInformationView)
{
    const std::string qr = DocumentsPath("qrimg.png");
    auto imageMode = [&]() {
        struct stat st;
        return stat(qr.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    struct Ending {
        const char* name;
        std::function<void()> end;
        bool infoStays;
    };
    const Ending endings[] = {
        {"logout", [&] { QTest::mouseClick(child<QPushButton>("btn_logout"), Qt::LeftButton); },
         false},
        {"wrong password", [&] { monitor(AUTHFAIL_STATUS); }, false},
        {"tap failure", [&] { monitor(TAPFAIL_STATUS); }, false},
        {"logged in elsewhere", [&] { monitor(LOGINELSEWHERE_STATUS); }, false},
        {"kicked by the administrator", [&] { monitor(ADMINKICK_STATUS); }, false},
        {"the core logs in again", [&] { monitor(SVRQUIT_STATUS); }, false},
        {"the window closes", [&] { delegate->window()->close(); }, false},
        // A second view replaces the first while it is shown: the old one's going must
        // not take the new one's image.
        {"a new view over the old one", [&] {
             monitor(42);
             monitor(SVRQUIT_STATUS);
             monitor(ONLINE_STATUS);
         }, true},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        start();
        loginAs("g1", "u1", "pw");
        EXPECT_EQ(imageMode(), -1) << "no image before the login is online";
        check(ONLINE_STATUS);
        ASSERT_NE(shown<InfoViewController>(), nullptr);
        EXPECT_EQ(imageMode(), 0600);
        e.end();
        flushDeletes();
        EXPECT_EQ(shown<InfoViewController>() != nullptr, e.infoStays);
        EXPECT_EQ(imageMode(), e.infoStays ? 0600 : -1);
        closeAlerts();
    }
    // The last view goes with the window.
    delegate.reset();
    EXPECT_EQ(imageMode(), -1);
}

TEST_F(LoginWindow, TrimmedValuesReachTheWorkerAndTheSettings)
{
    loginAs("  g1 ", "\tu1  ", "  p w ");
    ASSERT_EQ(client.logins.size(), 1u);
    EXPECT_EQ(client.logins[0].group, "g1");
    EXPECT_EQ(client.logins[0].user, "u1");
    EXPECT_EQ(client.logins[0].passwd, "p w");
    // The previous client goes before the new one is made, and the new one runs.
    EXPECT_EQ(client.releases, 1);
    EXPECT_EQ(client.runs, 1);
    EXPECT_EQ(defaults->text(UserDefaults::GROUP), QStringLiteral("g1"));
    EXPECT_EQ(defaults->text(UserDefaults::USER), QStringLiteral("u1"));
    // The form is locked while the login runs, the overlay over it.
    EXPECT_FALSE(formEnabled());
    EXPECT_NE(shown<LoginingViewController>(), nullptr);
    EXPECT_TRUE(timerActive("login_check"));
    EXPECT_TRUE(timerActive("login_timeout"));
    EXPECT_EQ(child<QTimer>("login_timeout")->interval(), 60000);

    // Empty fields are not refused: the login runs and the core decides.
    check(AUTHFAIL_STATUS);
    closeAlerts();
    loginAs("", "", "");
    ASSERT_EQ(client.logins.size(), 2u);
    EXPECT_EQ(client.logins[1].group, "");
}

TEST_F(LoginWindow, SavePasswordKeepsPasswordAndDigestOnlyWhileTicked)
{
    char digest[64] = {0};
    client.get_encryption_passwd("pw", digest);
    QCheckBox* save = child<QCheckBox>("btnSavePasswd");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(save->isChecked());
    EXPECT_TRUE(defaults->flag(UserDefaults::SAVEPASSWORD));
    testing::internal::CaptureStderr();
    loginAs("g1", "u1", " pw ");
    check(ONLINE_STATUS);
    std::string log = testing::internal::GetCapturedStderr();
    // Neither the password nor its digest is ever logged.
    EXPECT_EQ(log.find("pw"), std::string::npos) << log;
    EXPECT_EQ(log.find(digest + 1), std::string::npos) << log;
    EXPECT_EQ(kept("PASSWORD"), "pw");
    EXPECT_EQ(kept("ENCRYPTION_PASSWD"), std::string(digest));
    EXPECT_EQ(std::string(digest).size(), 33u);
    EXPECT_EQ(digest[0], '\x01');
    monitor(AUTHFAIL_STATUS);
    closeAlerts();

    // A new start shows the saved password in a ticked box.
    start();
    EXPECT_TRUE(child<QCheckBox>("btnSavePasswd")->isChecked());
    EXPECT_EQ(child<QLineEdit>("password")->text(), QStringLiteral("pw"));
    EXPECT_EQ(child<QLineEdit>("group")->text(), QStringLiteral("g1"));

    // Unticked: the next login removes both, and the next start shows no password.
    QTest::mouseClick(child<QCheckBox>("btnSavePasswd"), Qt::LeftButton);
    EXPECT_FALSE(defaults->flag(UserDefaults::SAVEPASSWORD));
    loginAs("g1", "u1", "pw");
    EXPECT_EQ(store.size(), 0u);
    check(ONLINE_STATUS);
    ASSERT_NE(shown<InfoViewController>(), nullptr);   // it has the digest in memory
    start();
    EXPECT_FALSE(child<QCheckBox>("btnSavePasswd")->isChecked());
    EXPECT_EQ(child<QLineEdit>("password")->text(), QString());

    // Neither the password nor its digest is ever written to the settings file.
    defaults->sync();
    QFile f(QString::fromStdString(dir.path() + "/pelto-gui.conf"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray conf = f.readAll();
    EXPECT_FALSE(conf.contains("pw")) << conf.constData();
    EXPECT_FALSE(conf.contains(QByteArray(digest + 1))) << conf.constData();
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(LoginWindow, HelpAndRegisterPagesOnTheWebHostSetting)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QTest::mouseClick(child<QPushButton>("btnRegister"), Qt::LeftButton);
    child<QAction>("showHelp")->trigger();
    defaults->setValue(UserDefaults::WEB_HOST, QStringLiteral("help.test"));
    child<QAction>("showHelp")->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    ASSERT_EQ(catcher.urls.size(), 3);
    EXPECT_EQ(catcher.urls[0].toString(),
              QStringLiteral("http://www.lanweave.example/lanweave_client/"
                             "lanweave_client_register_frame.php?vendor=morva"));
    EXPECT_EQ(catcher.urls[1].toString(),
              QStringLiteral("http://www.lanweave.example/prod/bbs.php?prod=lanweave"));
    EXPECT_EQ(catcher.urls[2].toString(),
              QStringLiteral("http://help.test/prod/bbs.php?prod=lanweave"));
}

TEST_F(LoginWindow, ClosingTheWindowReleasesTheClient)
{
    loginAs("g1", "u1", "pw");
    check(ONLINE_STATUS);
    int before = client.releases;
    delegate->window()->close();
    EXPECT_EQ(client.releases, before + 1);
    EXPECT_FALSE(timerActive("pelto_thread_monitor"));
}

TEST_F(LoginWindow, TheOverlayPlaysItsAnimation)
{
    loginAs("g1", "u1", "pw");
    QLabel* indicator = shown<LoginingViewController>()->findChild<QLabel*>("indicator");
    ASSERT_NE(indicator->movie(), nullptr);
    EXPECT_TRUE(indicator->movie()->isValid());
    EXPECT_EQ(indicator->movie()->frameCount(), 12);
    EXPECT_EQ(indicator->movie()->state(), QMovie::Running);
    EXPECT_FALSE(indicator->movie()->currentPixmap().isNull());
    QMovie all(QStringLiteral(":/gui/logining_loading.gif"));
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(all.jumpToNextFrame()) << i;
        QImage frame = all.currentImage();
        EXPECT_EQ(frame.size(), QSize(64, 64));
        // The head of the ring is white, the middle transparent.
        EXPECT_EQ(frame.pixelColor(32, 32).alpha(), 0) << i;
    }
}

TEST_F(LoginWindow, PicturesOfTheThreeViews)
{
    defaults->setValue(UserDefaults::GROUP, QStringLiteral("研发部"));
    start();
    type("user", QStringLiteral("alice"));
    type("password", QStringLiteral("secret"));
    saveShot(delegate->window(), "login-form");
    pressLogin();
    flushDeletes();
    saveShot(delegate->window(), "logging-in-overlay");
    check(ONLINE_STATUS);
    saveShot(delegate->window(), "information-window");
    monitor(ADMINKICK_STATUS);
    ASSERT_EQ(alerts().size(), 1u);
    saveShot(alerts()[0], "alert");
}

}  // namespace

#include "LoginViewController_test.moc"
