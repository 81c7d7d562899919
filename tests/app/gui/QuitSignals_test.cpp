// The stop signals close the window the way a person closing it does: the client is
// released (so the server hears "UserQuit"), the QR image goes and the last window's
// closing ends the program. Each case raises the signal in this process, whose handlers
// the object under test has taken over.
#include "GuiTestKit.h"

#include "CStunClient.h"
#include "DocumentsFolder.h"
#include "QuitSignals.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

using StopSignal = GuiFixture;

TEST_F(StopSignal, EachOneClosesTheWindowFromTheEventLoop)
{
    const std::string qr = DocumentsPath("qrimg.png");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        start();
        QTest::mouseClick(child<QPushButton>("btnLogin"), Qt::LeftButton);
        client.statusNow = ONLINE_STATUS;
        login->login_check_fun();
        ASSERT_EQ(access(qr.c_str(), F_OK), 0);
        int releases = client.releases;
        {
            QuitSignals quit(delegate->window());
            ASSERT_TRUE(quit.ok());
            ASSERT_EQ(raise(sig), 0);
            // The handler only wrote to the pipe: the window goes on the loop's next pass.
            EXPECT_EQ(client.releases, releases);
            EXPECT_TRUE(delegate->window()->isVisible());
            // The program's own loop: the last window's closing ends it, well before the
            // watchdog would.
            QTimer watchdog;
            watchdog.setSingleShot(true);
            QObject::connect(&watchdog, &QTimer::timeout, []() { QCoreApplication::exit(1); });
            watchdog.start(3000);
            EXPECT_EQ(QCoreApplication::exec(), 0);
            EXPECT_TRUE(watchdog.isActive());
            EXPECT_FALSE(delegate->window()->isVisible());
        }
        EXPECT_EQ(client.releases, releases + 1);
        EXPECT_NE(access(qr.c_str(), F_OK), 0);
    }
    // The object's end gives the handlers back.
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
