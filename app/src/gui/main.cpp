// The windowed program: the login window over one client core.
#include "AppDelegate.h"
#include "KeychainCredentialStore.h"
#include "PLThread.h"
#include "PLThreadControl.h"
#include "QuitSignals.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstring>

namespace {
// --help shows this on standard output; a bad command line on standard error, with status 2.
void usage(FILE* out, const char* program)
{
    fprintf(out,
            "usage: %s            open the login window of the virtual LAN client\n"
            "       %s --help     show this text\n"
            "  It takes no other arguments. It needs a desktop session (X11 or Wayland);\n"
            "  Qt finds it through DISPLAY or WAYLAND_DISPLAY (QT_QPA_PLATFORM chooses).\n"
            "  The settings are in ~/.config/lanweave/pelto-gui.ini.\n",
            program, program);
}
}  // namespace

int main(int argc, char** argv)
{
    // The command line is settled before Qt is started: a window system is needed only for
    // the window, not to print the usage, and a bad argument must not open the window.
    const char* program = argc > 0 && argv[0] ? argv[0] : "pelto-gui";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout, program);
        return 0;
    }
    if (argc > 1) {
        usage(stderr, program);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelto-gui"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    KeychainCredentialStore store;
    UserDefaults defaults;
    PLThread thread(&store);
    PLThreadControl control(thread);
    AppDelegate delegate(control, store, defaults);
    delegate.applicationDidFinishLaunching();
    QuitSignals stopSignals(delegate.window());
    return app.exec();
}
