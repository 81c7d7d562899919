// The windowed program: the login window over one client core.
#include "AppDelegate.h"
#include "KeychainCredentialStore.h"
#include "PLThread.h"
#include "PLThreadControl.h"
#include "QuitSignals.h"
#include "UserDefaults.h"
#include "WindowSystem.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

// The window and its client, from the start of Qt to the end of its event loop; every
// object it made is gone when it returns.
int runWindow(int argc, char** argv)
{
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
    // Qt would abort where it finds no window system, and wait for ever on an X display
    // that accepts and never answers.
    const std::string unreachable = UnreachableWindowSystem();
    if (!unreachable.empty()) {
        fprintf(stderr, "%s: %s\n", program, unreachable.c_str());
        return 1;
    }
    const int status = runWindow(argc, argv);
    // A query the client abandoned may still wait on a look-up that nothing can cut short,
    // and that thread has touched objects that exit() destroys (the log library's lock
    // among them). So the program ends without running those destructors: the window's
    // objects are gone already, and the output is flushed here.
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check that exit() would end an AddressSanitizer build with.
    __lsan_do_leak_check();
#endif
    _exit(status);
}
