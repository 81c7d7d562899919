// What the GUI tests share: a worker object that plays the statuses a test sets, the
// window under test with a memory credential store and settings of its own, and helpers
// to let deferred deletions happen and to save a picture of a widget. Test support only.
#ifndef GUITESTKIT_H
#define GUITESTKIT_H

#include "AppDelegate.h"
#include "CMemoryCredentialStore.h"
#include "ClientControl.h"
#include "LoginViewController.h"
#include "PLThread.h"
#include "TempDir.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The worker object as the window sees it; the test sets the status.
class FakeClient : public ClientControl {
public:
    struct Login {
        std::string group, user, passwd;
    };

    void release_handle() override { ++releases; }
    int set_login_param(const char* g, const char* u, const char* p) override
    {
        logins.push_back({g, u, p});
        statusNow = IDLE;
        return 0;
    }
    int run_async() override { ++runs; return 0; }
    int stop() override { ++stops; return 0; }
    int status() override { return statusNow; }
    int get_vpn_ip_and_netmask(char* ip, char* netmask) override
    {
        if (logins.empty())
            return 1;
        strcpy(ip, address.c_str());
        strcpy(netmask, "255.255.255.0");
        return 0;
    }
    int get_encryption_passwd(const char* passwd, char* buf) override
    {
        return m_digester.get_encryption_passwd(passwd, buf);
    }

    static const int IDLE = 0;
    int statusNow = -1;
    std::string address = "10.1.0.5";
    std::vector<Login> logins;
    int releases = 0, runs = 0, stops = 0;

private:
    PLThread m_digester;
};

// Posted deletions (deleteLater) happen now.
inline void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Saves a picture of the widget as GUI_SHOTS_DIR/name.png for a person to look at.
inline void saveShot(QWidget* w, const char* name)
{
    QDir().mkpath(QStringLiteral(GUI_SHOTS_DIR));
    QString file = QStringLiteral(GUI_SHOTS_DIR "/") + QLatin1String(name) + ".png";
    EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
}

// The program's window over a FakeClient, a memory store and settings in a file of the
// test's own.
class GuiFixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // (Re)builds the window over the same store and settings, as a new start would.
    void start()
    {
        delegate.reset();
        flushDeletes();
        defaults = std::make_unique<UserDefaults>(
            QString::fromStdString(dir.path() + "/pelto-gui.conf"));
        delegate = std::make_unique<AppDelegate>(client, store, *defaults);
        delegate->applicationDidFinishLaunching();
        login = delegate->loginView();
    }

    template <class T>
    T* child(const char* name) const
    {
        return delegate->window()->findChild<T*>(QLatin1String(name));
    }
    template <class T>
    T* shown() const
    {
        for (T* w : delegate->window()->findChildren<T*>())
            if (w->isVisible())
                return w;
        return nullptr;
    }
    std::vector<QMessageBox*> alerts() const
    {
        std::vector<QMessageBox*> out;
        for (QMessageBox* b : delegate->window()->findChildren<QMessageBox*>())
            if (b->isVisible())
                out.push_back(b);
        return out;
    }
    void closeAlerts()
    {
        for (QMessageBox* b : alerts())
            b->close();
        flushDeletes();
    }
    bool timerActive(const char* name) const { return child<QTimer>(name)->isActive(); }
    // The fields and the login button take input (the form is not locked by a login).
    bool formEnabled() const
    {
        for (const char* name : {"group", "user", "password", "btnLogin", "btnRegister"})
            if (!child<QWidget>(name)->isEnabled())
                return false;
        return true;
    }

    TempDir dir;
    FakeClient client;
    CMemoryCredentialStore store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
    LoginViewController* login = nullptr;
};

#endif
