// The login form, its timers and the status table that decides what the window shows.
#include "LoginViewController.h"

#include "CStunClient.h"
#include "ClientControl.h"
#include "ICredentialStore.h"
#include "InfoViewController.h"
#include "LoginingViewController.h"
#include "PLThread.h"
#include "UserDefaults.h"
#include "WidgetStyle.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <QVersionNumber>

#include <cstring>

namespace {

// Credential-store items of the login; the account is not used.
const char kPasswordItem[] = "PASSWORD";
const char kDigestItem[] = "ENCRYPTION_PASSWD";
const char kAccount[] = "";

// What a status means to the monitor of a login: shown as logging in, online, or a
// failure to report.
enum StatusClass { LOGGING_IN, ONLINE, FAILURE, OTHER };

// Groups the raw statuses for pelto_monitor. SVRQUIT_STATUS and NETABNORMAL_STATUS count as
// logging in, so a dropped connection brings back the overlay rather than an error. Any status not
// listed, such as NOINSTANCE_STATUS or LOGINTIMEOUT_STATUS, is OTHER, and the monitor changes no
// view for it.
StatusClass classOf(int status)
{
    switch (status) {
    case IDLE_STATUS:
    case LOGINING_STATUS:
    case SVRQUIT_STATUS:
    case NETABNORMAL_STATUS:
        return LOGGING_IN;
    case ONLINE_STATUS:
        return ONLINE;
    case AUTHFAIL_STATUS:
    case TAPFAIL_STATUS:
    case LOGINELSEWHERE_STATUS:
    case ADMINKICK_STATUS:
        return FAILURE;
    default:
        return OTHER;
    }
}

}  // namespace

// All widgets and the three timers are children of this widget and die with it. The timers are
// created stopped; only a login starts them.
LoginViewController::LoginViewController(ClientControl& thread, ICredentialStore& store,
                                         UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), m_thread(thread), m_store(store), m_defaults(defaults)
{
    setObjectName(QStringLiteral("LoginViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "LoginViewController { background-color: #1f3b5a; }"
        "QLabel { color: white; font-size: 14px; }"
        "QLabel#title { font-size: 22px; font-weight: bold; }"
        "QLineEdit { padding: 5px; border-radius: 3px; }"
        "QPushButton#btnLogin { background-color: #3b82c4; border: none;"
        " border-radius: 4px; padding: 8px; font-size: 15px; }"
        "QPushButton#btnLogin:disabled { background-color: #35587c; }"
        "QPushButton#btnAutoStart, QPushButton#btnRegister { background: transparent;"
        " border: none; padding: 4px; }"));

    auto* title = new QLabel(QStringLiteral("lanweave"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);

    auto makeField = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        return e;
    };
    m_group = makeField("group");
    m_user = makeField("user");
    m_password = makeField("password");
    m_password->setEchoMode(QLineEdit::Password);

    m_btnSavePasswd = new QCheckBox(QStringLiteral("保存密码"), this);
    m_btnSavePasswd->setObjectName(QStringLiteral("btnSavePasswd"));
    m_btnAutoStart = new QPushButton(QStringLiteral("开机启动"), this);
    m_btnAutoStart->setObjectName(QStringLiteral("btnAutoStart"));
    m_btnLogin = new QPushButton(QStringLiteral("登录"), this);
    m_btnLogin->setObjectName(QStringLiteral("btnLogin"));
    m_btnRegister = new QPushButton(QStringLiteral("注册账号"), this);
    m_btnRegister->setObjectName(QStringLiteral("btnRegister"));

    auto* fields = new QFormLayout;
    fields->setVerticalSpacing(12);
    fields->addRow(QStringLiteral("群组"), m_group);
    fields->addRow(QStringLiteral("用户名"), m_user);
    fields->addRow(QStringLiteral("密码"), m_password);
    auto* options = new QHBoxLayout;
    options->addWidget(m_btnSavePasswd);
    options->addStretch(1);
    options->addWidget(m_btnAutoStart);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(36, 36, 36, 24);
    box->addWidget(title);
    box->addSpacing(28);
    box->addLayout(fields);
    box->addSpacing(8);
    box->addLayout(options);
    box->addSpacing(16);
    box->addWidget(m_btnLogin);
    box->addStretch(1);
    box->addWidget(m_btnRegister, 0, Qt::AlignCenter);

    connect(m_btnLogin, &QPushButton::clicked, this, &LoginViewController::btnLoginPressed);
    connect(m_btnSavePasswd, &QCheckBox::clicked, this,
            &LoginViewController::btnSavePassedPressed);
    connect(m_btnAutoStart, &QPushButton::clicked, this,
            &LoginViewController::btnAutoStartPressed);
    connect(m_btnRegister, &QPushButton::clicked, this,
            &LoginViewController::btnRegisterPressed);
    for (QLineEdit* field : {m_group, m_user, m_password})
        connect(field, &QLineEdit::textChanged, this, &LoginViewController::controlTextDidChange);

    // fn is a pointer to a member function, so each timer calls its handler on this controller.
    // once selects a single-shot timer.
    auto makeTimer = [this](const char* name, int ms, bool once, void (LoginViewController::*fn)()) {
        auto* t = new QTimer(this);
        t->setObjectName(QLatin1String(name));
        t->setInterval(ms);
        t->setSingleShot(once);
        connect(t, &QTimer::timeout, this, fn);
        return t;
    };
    // 500 ms polling while logging in, a 60 s single-shot timeout, and a 1 s monitor once online.
    m_loginCheck = makeTimer("login_check", 500, false, &LoginViewController::login_check_fun);
    m_loginTimeout = makeTimer("login_timeout", 60000, true,
                               &LoginViewController::login_timeout_fun);
    m_monitor = makeTimer("pelto_thread_monitor", 1000, false,
                          &LoginViewController::pelto_monitor);

    viewDidLoad();
}

LoginViewController::~LoginViewController()
{
    stop_timers();
}

// The saved password is read only when the save-password flag is set. If the store has nothing, or
// load fails, the field stays empty.
void LoginViewController::viewDidLoad()
{
    m_group->setText(m_defaults.text(UserDefaults::GROUP));
    m_user->setText(m_defaults.text(UserDefaults::USER));
    if (m_defaults.flag(UserDefaults::SAVEPASSWORD)) {
        m_btnSavePasswd->setChecked(true);
        std::string saved;
        if (m_store.load(kPasswordItem, kAccount, &saved) == 0)
            m_password->setText(QString::fromStdString(saved));
    }
    stop_timers();
    timeout_seconds = 60;
    const QColor white(255, 255, 255);
    setButtonTitleFor(m_btnLogin, m_btnLogin->text(), white);
    setButtonTitleFor(m_btnSavePasswd, m_btnSavePasswd->text(), white);
    setButtonTitleFor(m_btnAutoStart, m_btnAutoStart->text(), white);
    setButtonTitleFor(m_btnRegister, m_btnRegister->text(), QColor(119, 166, 204));
}

// Order matters here. The previous client is released before set_login_param creates the new one,
// the worker is started, and only then do the timers begin polling its status. The settings and
// secrets are written after the login has started.
void LoginViewController::btnLoginPressed()
{
    input_valid(false);
    // trimmed drops outer whitespace, so " alice " logs in, and is saved, as "alice".
    QByteArray group = m_group->text().trimmed().toUtf8();
    QByteArray user = m_user->text().trimmed().toUtf8();
    QByteArray passwd = m_password->text().trimmed().toUtf8();

    replace_logining_view();
    viewDidHide();
    m_thread.release_handle();
    m_thread.set_login_param(group.constData(), user.constData(), passwd.constData());
    m_thread.run_async();
    timer_event_launch();

    m_defaults.setValue(UserDefaults::GROUP, QString::fromUtf8(group));
    m_defaults.setValue(UserDefaults::USER, QString::fromUtf8(user));
    m_defaults.sync();
    // The buffer is zeroed and larger than the 34 bytes the digest needs. If the call writes
    // nothing, m_digest becomes empty.
    char digest[64];
    memset(digest, 0, sizeof digest);
    m_thread.get_encryption_passwd(passwd.constData(), digest);
    m_digest = QString::fromLatin1(digest);
    // The digest is as good as the password to the server: it stays in the store only
    // while the user asked for the password to be remembered.
    if (m_defaults.flag(UserDefaults::SAVEPASSWORD)) {
        m_store.store(kPasswordItem, kAccount, passwd.toStdString());
        m_store.store(kDigestItem, kAccount, digest);
    } else {
        m_store.remove(kPasswordItem, kAccount);
        m_store.remove(kDigestItem, kAccount);
    }
}

// Only the flag changes here. Stored secrets are written or removed at the next login.
void LoginViewController::btnSavePassedPressed()
{
    m_defaults.setValue(UserDefaults::SAVEPASSWORD, m_btnSavePasswd->isChecked());
    m_defaults.sync();
}

void LoginViewController::btnAutoStartPressed()
{
}

void LoginViewController::controlTextDidChange()
{
}

void LoginViewController::btnRegisterPressed()
{
    QDesktopServices::openUrl(
        m_defaults.webPage("/lanweave_client/lanweave_client_register_frame.php?vendor=morva"));
}

// Covers the three fields and the login button. set_buttons_enabled covers the four buttons, so
// the login button is switched by both.
void LoginViewController::input_valid(bool enabled)
{
    m_group->setEnabled(enabled);
    m_user->setEnabled(enabled);
    m_password->setEnabled(enabled);
    m_btnLogin->setEnabled(enabled);
}

void LoginViewController::viewDidHide()
{
    guiLog("viewDidHide");
    set_buttons_enabled(false);
}

void LoginViewController::viewDidUnhide()
{
    guiLog("viewDidUnhide");
    set_buttons_enabled(true);
}

void LoginViewController::set_buttons_enabled(bool enabled)
{
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(m_btnLogin),
                               static_cast<QAbstractButton*>(m_btnSavePasswd),
                               static_cast<QAbstractButton*>(m_btnAutoStart),
                               static_cast<QAbstractButton*>(m_btnRegister)})
        b->setEnabled(enabled);
}

// The timeout is re-armed with the current timeout_seconds: 60 gives 60000 ms. The check runs once
// at once, so a status that is already final does not wait 0.5 s.
void LoginViewController::timer_event_launch()
{
    m_loginCheck->start();
    m_loginTimeout->stop();
    m_loginTimeout->setInterval(static_cast<int>(timeout_seconds * 1000));
    // The Linux counterpart of the system version: the distribution's release number.
    QVector<int> v = QVersionNumber::fromString(QSysInfo::productVersion()).segments();
    // Pads missing segments with zeros: "22.04" logs as 22.4.0.
    v.resize(3);
    guiLog("%ld.%ld.%ld", long(v[0]), long(v[1]), long(v[2]));
    m_loginTimeout->start();
    login_check_fun();
}

void LoginViewController::stop_timers()
{
    m_loginCheck->stop();
    m_loginTimeout->stop();
    m_monitor->stop();
}

void LoginViewController::login_check_fun()
{
    int status = m_thread.status();
    // NETABNORMAL_STATUS is not among the waiting cases here, so during a login it reaches the
    // default branch and is reported as an error.
    switch (status) {
    case NOINSTANCE_STATUS:   // the time-out ends a login that never got a client
    case IDLE_STATUS:
    case LOGINING_STATUS:
    case SVRQUIT_STATUS:
        return;
    case ONLINE_STATUS: {
        m_loginTimeout->stop();
        m_loginCheck->stop();
        // 256-byte buffers, well above the 16 bytes the call needs, zeroed so that a call without
        // a client leaves empty strings.
        char ip[256];
        char netmask[256];
        memset(ip, 0, sizeof ip);
        memset(netmask, 0, sizeof netmask);
        m_thread.get_vpn_ip_and_netmask(ip, netmask);
        m_defaults.setValue(UserDefaults::IP, QString::fromLatin1(ip));
        m_defaults.sync();
        replace_info_view();
        // Seeds the monitor, so its first tick compares against online.
        m_peltoStat = ONLINE_STATUS;
        m_monitor->start();
        return;
    }
    default:
        guiLog("login_check_fun stat=%d", status);
        pelto_err(status);
    }
}

void LoginViewController::login_timeout_fun()
{
    guiLog("login_timeout_fun");
    pelto_err(LOGINTIMEOUT_STATUS);
}

// Acts only when the status crosses between classes. Example: ONLINE then NETABNORMAL shows the
// overlay; the next tick sees NETABNORMAL (logging in) then ONLINE and builds a new information
// view. Logging in to logging in changes nothing, and no timeout applies here.
void LoginViewController::pelto_monitor()
{
    int current = m_thread.status();
    int previous = m_peltoStat;
    if (previous == ONLINE_STATUS && current == ONLINE_STATUS)
        return;
    StatusClass was = classOf(previous);
    StatusClass now = classOf(current);
    if (previous == ONLINE_STATUS) {
        if (now == LOGGING_IN)
            replace_logining_view();
        else if (now == FAILURE)
            pelto_err(current);
    } else if (was == LOGGING_IN) {
        if (now == ONLINE)
            replace_info_view();
        else if (now == FAILURE)
            pelto_err(current);
    }
    // Recorded even when no view changed, so a repeated status acts only on its first tick.
    m_peltoStat = current;
}

// open shows a window-modal alert without blocking and frees it on close. The cleanup below runs
// at once, while the alert is still on screen.
void LoginViewController::pelto_err(int status)
{
    auto* alert = new QMessageBox(QMessageBox::Critical, window()->windowTitle(), QString(),
                                  QMessageBox::Ok, window());
    alert->setObjectName(QStringLiteral("alert"));
    alert->setInformativeText(QString::fromUtf8(PLThread::str_stat(status)));
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
    stop_timers();
    input_valid(true);
    let_go_of_client();
    back_to_login_view();
}

// Reached from the overlay's cancel button. back_to_login_view therefore uses deleteLater rather
// than drop_top_view.
void LoginViewController::cancel_login()
{
    stop_timers();
    let_go_of_client();
    input_valid(true);
    viewDidUnhide();
    back_to_login_view();
}

// The information view calls this, then hides and deletes itself, so m_top is left to its
// QPointer.
void LoginViewController::logout()
{
    // All three: a monitor left running would see the stopped client and bring the
    // overlay back, or build the information view a second time.
    stop_timers();
    let_go_of_client();
    input_valid(true);
    viewDidUnhide();
}

void LoginViewController::shutdown()
{
    stop_timers();
    let_go_of_client();
    // Now, not at the next pass of the loop: the window may be the program's last, and
    // the view takes the QR image of the login with it.
    drop_top_view();
}

void LoginViewController::let_go_of_client()
{
    // Every ending deletes the client at once instead of at the next login: its deletion
    // says "UserQuit" to the server and the peers and gives back the virtual device and
    // the UDP port. The wait is the worker's last pass of the loop; the deletion itself
    // does not wait for the network.
    m_thread.stop();
    m_thread.release_handle();
}

// The view covers the whole form; resizeEvent keeps it that way.
void LoginViewController::show_on_top(QWidget* view)
{
    m_top = view;
    view->setGeometry(rect());
    view->show();
    view->raise();
}

// m_top is a QPointer, so it is null after the delete, and deleting a null pointer does nothing.
void LoginViewController::drop_top_view()
{
    // At once, not deleteLater: two information views would share one QR image file, and
    // the old one's deletion would remove the new one's image. Nothing that calls this
    // runs from a signal of the view on top.
    delete m_top;
}

void LoginViewController::replace_logining_view()
{
    drop_top_view();
    show_on_top(new LoginingViewController(this, this));
}

void LoginViewController::replace_info_view()
{
    drop_top_view();
    show_on_top(new InfoViewController(this, m_defaults, m_digest, this));
}

// hide removes the view now; deleteLater waits because callers such as cancel_login run from a
// signal of that view.
void LoginViewController::back_to_login_view()
{
    if (m_top) {
        m_top->hide();
        m_top->deleteLater();
        m_top = nullptr;
    }
    viewDidUnhide();
}

void LoginViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_top)
        m_top->setGeometry(rect());
}
