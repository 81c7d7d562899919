// The windowed program: the login window over one client core.
#include "AppDelegate.h"
#include "KeychainCredentialStore.h"
#include "PLThread.h"
#include "PLThreadControl.h"
#include "QuitSignals.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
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
