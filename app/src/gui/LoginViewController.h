// The login window's content: the login form, and on top of it the logging-in overlay or
// the information view. It drives one login at a time through the worker object and
// watches the client status with three timers. UI thread only.
#ifndef LOGINVIEWCONTROLLER_H
#define LOGINVIEWCONTROLLER_H

#include "peltoDelegate.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class ClientControl;
class ICredentialStore;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTimer;
class UserDefaults;

class LoginViewController : public QWidget, public peltoDelegate {
    Q_OBJECT
public:
    // The three objects are not owned and outlive the controller.
    LoginViewController(ClientControl& thread, ICredentialStore& store, UserDefaults& defaults,
                        QWidget* parent = nullptr);
    ~LoginViewController() override;

    // Stops and releases the client at once, so that the user is logged out everywhere.
    void logout() override;
    // Stops and releases the client at once and shows the form again.
    void cancel_login() override;

    // The window is closing: the timers stop, the client is stopped, its worker joined
    // and the client deleted, so that the server hears that the user quits; the view on
    // top of the form goes at once.
    void shutdown();

    // How long a login may take before it is given up, in seconds.
    float timeout_seconds = 60;

public slots:
    void btnLoginPressed();
    void btnSavePassedPressed();
    void btnAutoStartPressed();
    void btnRegisterPressed();
    // Every edit of the three fields comes here; nothing depends on it yet.
    void controlTextDidChange();
    void login_check_fun();
    void login_timeout_fun();
    void pelto_monitor();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void viewDidLoad();
    void input_valid(bool enabled);
    void viewDidHide();
    void viewDidUnhide();
    void set_buttons_enabled(bool enabled);   // the four buttons together
    void timer_event_launch();
    void stop_timers();
    void pelto_err(int status);
    void let_go_of_client();   // stop, join the worker, delete the client
    void replace_logining_view();
    void replace_info_view();
    void back_to_login_view();
    void show_on_top(QWidget* view);
    void drop_top_view();   // deletes the overlay or information view now

    ClientControl& m_thread;
    ICredentialStore& m_store;
    UserDefaults& m_defaults;

    QLineEdit* m_group;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QPushButton* m_btnLogin;
    QCheckBox* m_btnSavePasswd;
    QPushButton* m_btnAutoStart;
    QPushButton* m_btnRegister;

    QTimer* m_loginCheck;       // 0.5 s while logging in
    QTimer* m_loginTimeout;     // once, timeout_seconds after the login began
    QTimer* m_monitor;          // 1 s while logged in
    int m_peltoStat = 0;        // the status the monitor saw last
    QString m_digest;           // this login's password digest, for the information view
    QPointer<QWidget> m_top;    // the overlay or the information view, when one is shown
};

#endif
