// The application delegate: the main window with the login form as its content, the help
// menu, and what happens when the window closes or the application ends.
#ifndef APPDELEGATE_H
#define APPDELEGATE_H

#include <QObject>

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

public slots:
    void showHelp();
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
};

#endif
