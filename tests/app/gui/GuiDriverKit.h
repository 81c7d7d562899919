// What the end-to-end drivers of the window share: finding what is shown and waiting for
// the answer to a login while the window's events go on. Test support only.
#ifndef GUIDRIVERKIT_H
#define GUIDRIVERKIT_H

#include "AppDelegate.h"
#include "CMemoryCredentialStore.h"
#include "InfoViewController.h"
#include "PLThread.h"
#include "PLThreadControl.h"
#include "UserDefaults.h"

#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QTest>

#include <cstdio>

// The program's window over the real worker object, as main builds it, but with the
// credential store in memory. A QApplication exists.
struct ProgramWindow {
    CMemoryCredentialStore store;
    UserDefaults defaults;
    PLThread thread{&store};
    PLThreadControl control{thread};
    AppDelegate delegate{control, store, defaults};

    ProgramWindow() { delegate.applicationDidFinishLaunching(); }
    QMainWindow* window() const { return delegate.window(); }
};

template <class T>
T* visibleChild(QWidget* w, const char* name = nullptr)
{
    for (T* c : w->findChildren<T*>(name ? QLatin1String(name) : QString()))
        if (c->isVisible())
            return c;
    return nullptr;
}

// Waits for the information view or an alert and prints what it shows, after tag: 0 for
// the view, 2 for an alert, 3 when neither came within the time.
inline int awaitAnswer(QMainWindow* window, int seconds, const char* tag = "")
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
        printf("%sinfo group=%s user=%s ip=%s image=%d\n", tag, field("group").constData(),
               field("user").constData(), field("ip").constData(), image ? 1 : 0);
        result = 0;
    } else if (alert) {
        printf("%salert %s\n", tag, alert->informativeText().toUtf8().constData());
        result = 2;
    } else {
        printf("%sno answer\n", tag);
    }
    fflush(stdout);
    return result;
}

// Waits (the window's events going on) until the file exists; false when it did not come.
inline bool waitForFile(const char* path, int seconds)
{
    QString file = QString::fromUtf8(path);
    return QTest::qWaitFor([&]() { return QFile::exists(file); }, seconds * 1000);
}

#endif
