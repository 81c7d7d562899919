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

bool isSet(const char* variable)
{
    const char* value = getenv(variable);
    return value && *value;
}

// Whether Qt can reach a window system, judged as Qt chooses one: QT_QPA_PLATFORM names the
// platforms to try in turn ("name:options;name..."); without it Qt takes X11, or Wayland in
// a Wayland session. Qt ends the program with an abort where it cannot have one. X11 needs
// DISPLAY; Wayland is taken to need WAYLAND_DISPLAY when Qt chooses, while a platform the
// user chose that is not X11 (offscreen, the tests' own, or Wayland on its default socket)
// is left to Qt.
bool windowSystemReachable()
{
    if (!isSet("QT_QPA_PLATFORM"))
        return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
    const std::string platforms = getenv("QT_QPA_PLATFORM");
    size_t start = 0;
    while (start <= platforms.size()) {
        size_t end = platforms.find(';', start);
        if (end == std::string::npos)
            end = platforms.size();
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (name == "xcb" ? isSet("DISPLAY") : !name.empty())
            return true;
        start = end + 1;
    }
    return false;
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
    if (!windowSystemReachable()) {
        fprintf(stderr,
                "%s: needs a display (DISPLAY for X11 or WAYLAND_DISPLAY for Wayland) and has "
                "none that Qt can use; run it in a desktop session\n",
                program);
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
