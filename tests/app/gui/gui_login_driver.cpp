// End-to-end driver of the windowed program (test support, not part of the program): the
// program's own window over the real worker object, used as a person would. It types the
// login into the form and clicks login, waits for the information view or an alert, prints
// what the window shows, saves a picture of it, then waits until the file named by
// CLOSE-FILE exists and closes the window like a user.
//
//   gui_login_driver GROUP USER PASSWORD PICTURE.png CLOSE-FILE [SECONDS [LOGOUT-FILE AGAIN-FILE]]
//
// With LOGOUT-FILE and AGAIN-FILE, after the first answer it waits until LOGOUT-FILE exists,
// clicks the logout button of the information view, prints what the window shows then,
// waits until AGAIN-FILE exists and clicks login again on the form as it stands (pictures
// PICTURE.logout.png and PICTURE.again.png); then it goes on to CLOSE-FILE.
//
// Output lines: "info group=G user=U ip=A image=I", or "alert TEXT", or "no answer", once
// per login; after a logout "logout info=I form=F" (I 1 while an information view is still
// shown, F 1 when the form takes input); then "closed".
// Exit status 0 after the information view, 2 after an alert, 3 when neither came (of the
// last login); 4 when there was no logout button to click.
#include "AppDelegate.h"
#include "CMemoryCredentialStore.h"
#include "InfoViewController.h"
#include "LoginViewController.h"
#include "PLThread.h"
#include "PLThreadControl.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace {

template <class T>
T* visibleChild(QWidget* w, const char* name = nullptr)
{
    for (T* c : w->findChildren<T*>(name ? QLatin1String(name) : QString()))
        if (c->isVisible())
            return c;
    return nullptr;
}

// Waits for the information view or an alert and prints what it shows: 0 for the view, 2
// for an alert, 3 when neither came within the time.
int awaitAnswer(QMainWindow* window, int seconds)
{
    InfoViewController* info = nullptr;
    QMessageBox* alert = nullptr;
    (void)QTest::qWaitFor([&]() {
        info = visibleChild<InfoViewController>(window);
        alert = visibleChild<QMessageBox>(window);
        return info || alert;
    }, seconds * 1000);
    int result = 3;
    if (info) {
        auto field = [&](const char* n) {
            return info->findChild<QLabel*>(QLatin1String(n))->text().toUtf8();
        };
        bool image = !info->findChild<QLabel*>("img")->pixmap().isNull();
        printf("info group=%s user=%s ip=%s image=%d\n", field("group").constData(),
               field("user").constData(), field("ip").constData(), image ? 1 : 0);
        result = 0;
    } else if (alert) {
        printf("alert %s\n", alert->informativeText().toUtf8().constData());
        result = 2;
    } else {
        printf("no answer\n");
    }
    fflush(stdout);
    return result;
}

// Waits (the window's events going on) until the file exists; false when it did not come.
bool waitForFile(const char* path, int seconds)
{
    QString file = QString::fromUtf8(path);
    return QTest::qWaitFor([&]() { return QFile::exists(file); }, seconds * 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s GROUP USER PASSWORD PICTURE.png CLOSE-FILE"
                " [SECONDS [LOGOUT-FILE AGAIN-FILE]]\n", argv[0]);
        return 64;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelto-gui"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    int seconds = argc > 6 ? atoi(argv[6]) : 40;

    CMemoryCredentialStore store;
    UserDefaults defaults;
    PLThread thread(&store);
    PLThreadControl control(thread);
    AppDelegate delegate(control, store, defaults);
    delegate.applicationDidFinishLaunching();
    QMainWindow* window = delegate.window();

    for (auto [name, value] : {std::pair<const char*, const char*>{"group", argv[1]},
                               {"user", argv[2]}, {"password", argv[3]}}) {
        QLineEdit* e = window->findChild<QLineEdit*>(QLatin1String(name));
        e->clear();
        QTest::keyClicks(e, QString::fromUtf8(value));
    }
    QPushButton* login = window->findChild<QPushButton*>("btnLogin");
    QTest::mouseClick(login, Qt::LeftButton);
    int result = awaitAnswer(window, seconds);
    window->grab().save(QString::fromUtf8(argv[4]));

    if (argc > 8) {
        if (!waitForFile(argv[7], seconds))
            printf("no logout file\n");
        QPushButton* logout = visibleChild<QPushButton>(window, "btn_logout");
        if (!logout) {
            printf("no logout button\n");
            fflush(stdout);
            return 4;
        }
        QTest::mouseClick(logout, Qt::LeftButton);
        // The view removes itself with a deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        bool form = true;
        for (const char* name : {"group", "user", "password", "btnLogin"})
            form = form && window->findChild<QWidget*>(QLatin1String(name))->isEnabled();
        printf("logout info=%d form=%d\n", visibleChild<InfoViewController>(window) ? 1 : 0,
               form ? 1 : 0);
        fflush(stdout);
        window->grab().save(QString::fromUtf8(argv[4]) + ".logout.png");

        if (!waitForFile(argv[8], seconds))
            printf("no again file\n");
        QTest::mouseClick(login, Qt::LeftButton);
        result = awaitAnswer(window, seconds);
        window->grab().save(QString::fromUtf8(argv[4]) + ".again.png");
    }

    (void)waitForFile(argv[5], seconds);
    window->close();
    printf("closed\n");
    fflush(stdout);
    return result;
}
