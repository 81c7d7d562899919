// End-to-end driver of the windowed program, one action at a time (test support, not part
// of the program): the program's own window over the real worker object, offscreen, doing
// what a test appends as lines to COMMAND-FILE, one answer line per command on standard
// output, each after "@@ " (the core's own lines go to the same output). Each click is timed, and so is the next tick of a 20 ms timer after it: a window
// whose thread waits on the network shows in both.
//
//   gui_window_driver COMMAND-FILE
//
// Commands and their answers:
//   login G U P    types the three fields, clicks login   "login ms=N tick_ms=T"
//   cancel         clicks the overlay's cancel button      "cancel ms=N tick_ms=T" | "cancel missing"
//   logout         clicks the logout button                "logout ms=N tick_ms=T" | "logout missing"
//   close          closes the window like a user, ends     "close ms=N tick_ms=T", "closed"
//   await S        waits for the information view or an alert (awaitAnswer's lines)
//   await-alert S  waits for an alert                      "alert TEXT" | "no alert"
//   dismiss        closes the alerts                       "dismiss n=N"
//   state          what is shown  "state top=form|overlay|info alerts=N form=0|1 qr=none|MODE"
//   shot FILE      saves a picture of the window            "shot ok" | "shot failed"
// The driver ends with status 0 after close, 5 when no command came for 120 s.
#include "DocumentsFolder.h"
#include "GuiDriverKit.h"
#include "LoginingViewController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

// Every answer line starts with it, wherever the core's output left the line before.
#define ANSWER "@@ "

namespace {

class Driver {
public:
    explicit Driver(QMainWindow* window) : m_window(window)
    {
        QObject::connect(&m_tick, &QTimer::timeout, [this]() { ++m_ticks; });
        m_tick.start(20);
    }

    // Runs the action and prints how long it took and how long the loop then took to tick.
    void timed(const char* name, const std::function<void()>& action)
    {
        QElapsedTimer clock;
        clock.start();
        action();
        qint64 ms = clock.elapsed();
        long ticks = m_ticks;
        clock.restart();
        (void)QTest::qWaitFor([&]() { return m_ticks > ticks; }, 5000);
        printf(ANSWER "%s ms=%lld tick_ms=%lld\n", name, static_cast<long long>(ms),
               static_cast<long long>(m_ticks > ticks ? clock.elapsed() : -1));
        fflush(stdout);
    }

    void click(const char* command, const char* button)
    {
        QPushButton* b = visibleChild<QPushButton>(m_window, button);
        if (!b) {
            printf(ANSWER "%s missing\n", command);
            fflush(stdout);
            return;
        }
        timed(command, [b]() { QTest::mouseClick(b, Qt::LeftButton); });
    }

    void login(const QStringList& values)
    {
        const char* fields[] = {"group", "user", "password"};
        for (int i = 0; i < 3; ++i) {
            QLineEdit* e = m_window->findChild<QLineEdit*>(QLatin1String(fields[i]));
            e->clear();
            QTest::keyClicks(e, values.value(i));
        }
        click("login", "btnLogin");
    }

    void state()
    {
        const char* top = visibleChild<InfoViewController>(m_window)       ? "info"
                          : visibleChild<LoginingViewController>(m_window) ? "overlay"
                                                                           : "form";
        bool form = true;
        for (const char* name : {"group", "user", "password", "btnLogin"})
            form = form && m_window->findChild<QWidget*>(QLatin1String(name))->isEnabled();
        int alerts = 0;
        for (QMessageBox* b : m_window->findChildren<QMessageBox*>())
            alerts += b->isVisible() ? 1 : 0;
        struct stat st;
        std::string qr = DocumentsPath("qrimg.png");
        char mode[16] = "none";
        if (!qr.empty() && stat(qr.c_str(), &st) == 0)
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        printf(ANSWER "state top=%s alerts=%d form=%d qr=%s\n", top, alerts, form ? 1 : 0, mode);
        fflush(stdout);
    }

    void awaitAlert(int seconds)
    {
        QMessageBox* alert = nullptr;
        (void)QTest::qWaitFor([&]() {
            return (alert = visibleChild<QMessageBox>(m_window)) != nullptr;
        }, seconds * 1000);
        if (alert)
            printf(ANSWER "alert %s\n", alert->informativeText().toUtf8().constData());
        else
            printf(ANSWER "no alert\n");
        fflush(stdout);
    }

    void dismiss()
    {
        int n = 0;
        for (QMessageBox* b : m_window->findChildren<QMessageBox*>()) {
            if (b->isVisible()) {
                b->close();
                ++n;
            }
        }
        printf(ANSWER "dismiss n=%d\n", n);
        fflush(stdout);
    }

private:
    QMainWindow* m_window;
    QTimer m_tick;
    long m_ticks = 0;
};

// The next whole line of the command file after `offset` bytes, waiting for it with the
// window's events going on; false when none came within the time.
bool nextCommand(const char* path, std::streamoff& offset, std::string& line, int seconds)
{
    return QTest::qWaitFor([&]() {
        std::ifstream in(path, std::ios::binary);
        if (!in || !in.seekg(offset))
            return false;
        std::string text;
        if (!std::getline(in, text) || in.eof())
            return false;   // nothing new, or a line still being written
        offset += static_cast<std::streamoff>(text.size()) + 1;
        line = text;
        return true;
    }, seconds * 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s COMMAND-FILE\n", argv[0]);
        return 64;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelto-gui"));
    QApplication::setStyle(QStringLiteral("Fusion"));

    ProgramWindow program;
    QMainWindow* window = program.window();
    Driver driver(window);
    printf(ANSWER "ready\n");
    fflush(stdout);

    std::streamoff offset = 0;
    std::string line;
    while (nextCommand(argv[1], offset, line, 120)) {
        QStringList words = QString::fromStdString(line).split(QLatin1Char(' '));
        QString command = words.takeFirst();
        int seconds = words.value(0).toInt();
        if (command == "login") {
            driver.login(words);
        } else if (command == "cancel") {
            driver.click("cancel", "btn_cannel_login");
        } else if (command == "logout") {
            driver.click("logout", "btn_logout");
        } else if (command == "close") {
            driver.timed("close", [window]() { window->close(); });
            printf(ANSWER "closed\n");
            fflush(stdout);
            return 0;
        } else if (command == "await") {
            (void)awaitAnswer(window, seconds, ANSWER);
        } else if (command == "await-alert") {
            driver.awaitAlert(seconds);
        } else if (command == "dismiss") {
            driver.dismiss();
        } else if (command == "state") {
            driver.state();
        } else if (command == "shot") {
            bool ok = window->grab().save(words.value(0));
            printf(ANSWER "shot %s\n", ok ? "ok" : "failed");
            fflush(stdout);
        } else {
            printf(ANSWER "unknown %s\n", command.toUtf8().constData());
            fflush(stdout);
        }
    }
    return 5;
}
