// The main window and the application's life around it.
#include "AppDelegate.h"

#include "LoginViewController.h"
#include "UserDefaults.h"
#include "WidgetStyle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>

AppDelegate::AppDelegate(ClientControl& thread, ICredentialStore& store, UserDefaults& defaults)
    : m_thread(thread), m_store(store), m_defaults(defaults)
{
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    m_window = std::make_unique<QMainWindow>();
    m_window->setWindowTitle(QStringLiteral("lanweave"));
    QMenu* help = m_window->menuBar()->addMenu(QStringLiteral("帮助"));
    QAction* page = help->addAction(QStringLiteral("lanweave 帮助"), this, &AppDelegate::showHelp);
    page->setObjectName(QStringLiteral("showHelp"));
    page->setShortcut(QKeySequence::HelpContents);
    m_login = new LoginViewController(m_thread, m_store, m_defaults);
    m_window->setCentralWidget(m_login);
    m_window->resize(380, 520);
    m_window->installEventFilter(this);
    m_window->show();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window.get() && event->type() == QEvent::Close)
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void AppDelegate::windowWillClose()
{
    guiLog("windowWillClose");
    // The client goes before the program does, so that the server hears "UserQuit"; the
    // last window closing then ends the event loop with status 0.
    if (m_login)
        m_login->shutdown();
}

void AppDelegate::applicationWillTerminate()
{
    guiLog("applicationWillTerminate");
}

void AppDelegate::showHelp()
{
    guiLog("help");
    QDesktopServices::openUrl(m_defaults.webPage("/prod/bbs.php?prod=lanweave"));
}
