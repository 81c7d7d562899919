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
#include "GuiDriverKit.h"
#include "InfoViewController.h"
#include "LoginViewController.h"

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

    ProgramWindow program;
    QMainWindow* window = program.window();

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
