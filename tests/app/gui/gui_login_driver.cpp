// End-to-end driver of the windowed program (test support, not part of the program): the
// program's own window over the real worker object, used as a person would. It types the
// login into the form and clicks login, waits for the information view or an alert, prints
// what the window shows, saves a picture of it, then waits until the file named by
// --close-when exists and closes the window like a user.
//
//   gui_login_driver GROUP USER PASSWORD PICTURE.png CLOSE-FILE [SECONDS]
//
// Output lines: "info group=G user=U ip=A", or "alert TEXT", or "no answer"; then "closed".
// Exit status 0 after the information view, 2 after an alert, 3 when neither came.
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
T* visibleChild(QWidget* w)
{
    for (T* c : w->findChildren<T*>())
        if (c->isVisible())
            return c;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s GROUP USER PASSWORD PICTURE.png CLOSE-FILE [SECONDS]\n", argv[0]);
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
    QTest::mouseClick(window->findChild<QPushButton*>("btnLogin"), Qt::LeftButton);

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
    window->grab().save(QString::fromUtf8(argv[4]));

    QString closeFile = QString::fromUtf8(argv[5]);
    (void)QTest::qWaitFor([&]() { return QFile::exists(closeFile); }, seconds * 1000);
    window->close();
    printf("closed\n");
    fflush(stdout);
    return result;
}
