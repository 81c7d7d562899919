// The application delegate: the main window with the login form as its content, the help
// menu, and what happens when the window closes or the application ends.
#ifndef APPDELEGATE_H
#define APPDELEGATE_H

#include <QObject>

#include <cstdio>
#include <memory>

class ClientControl;
class ICredentialStore;
class LoginViewController;
class QMainWindow;
class UserDefaults;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The three objects are not owned and outlive the delegate. A QApplication exists.
    AppDelegate(ClientControl& thread, ICredentialStore& store, UserDefaults& defaults);
    ~AppDelegate() override;

    // Builds the main window with the login form and shows it.
    void applicationDidFinishLaunching();

    QMainWindow* window() const { return m_window.get(); }
    LoginViewController* loginView() const { return m_login; }

    // Sends the program's log (standard error) and the core's lines (standard output) into a
    // fresh "pelto_log.txt" in the Documents folder, replacing the one of the last run; the
    // file stays open until applicationWillTerminate. Without a Documents folder it does
    // nothing: both streams go on where they went. Nothing in the program calls it: it is
    // there for a build that wants a log file in place of a terminal.
    void redirectLogToDucumentFile();
    // Logs "close".
    void perfromClose();

public slots:
    void showHelp();
    // Closes the log file when one was opened, then logs the end. Runs as the event loop
    // ends (aboutToQuit).
    void applicationWillTerminate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowWillClose();

    ClientControl& m_thread;
    ICredentialStore& m_store;
    UserDefaults& m_defaults;
    std::unique_ptr<QMainWindow> m_window;
    LoginViewController* m_login = nullptr;
    // The stream of the log file, null when the log goes where the program was started.
    FILE* log_file = nullptr;
};

#endif
