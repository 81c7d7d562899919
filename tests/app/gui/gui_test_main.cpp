// The main of every GUI test binary: a private home (settings, Documents folder), no
// session bus (no test may reach a real keyring), the offscreen platform unless another
// is asked for, a QApplication, then the tests.
#include "ScratchShmKey.h"
#include "TempDir.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    UseScratchShmLog();
    static TempDir home;
    std::string run = home.path() + "/run";
    mkdir(run.c_str(), 0700);
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-bus").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelto-gui-test"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
