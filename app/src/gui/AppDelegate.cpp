// The main window and the application's life around it.
#include "AppDelegate.h"

#include "DocumentsFolder.h"
#include "LoginViewController.h"
#include "UserDefaults.h"
#include "WidgetStyle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>

#include <fcntl.h>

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
    if (log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
    guiLog("applicationWillTerminate");
}

void AppDelegate::redirectLogToDucumentFile()
{
    const std::string path = DocumentsPath("pelto_log.txt");
    // A failed reopen would close the streams it was to replace: with nowhere to put the
    // file the log stays where it is.
    if (path.empty())
        return;
    remove(path.c_str());
    if (freopen(path.c_str(), "w", stderr)) {
        // A reopened stream is buffered like any file; the log stays unbuffered so that each
        // line is in the file as soon as it is logged, also when the program dies.
        setvbuf(stderr, nullptr, _IONBF, 0);
        // Both streams write into one file through two descriptors: the log must add at the
        // end as the core's output does, or each of its lines would overwrite what the core
        // wrote since the last one.
        int fd = fileno(stderr);
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1)
            fcntl(fd, F_SETFL, flags | O_APPEND);
    }
    // Standard error goes on into the file after this stream is closed at the end, so that
    // the last log line still has somewhere to go.
    log_file = freopen(path.c_str(), "a+", stdout);
}

void AppDelegate::perfromClose()
{
    guiLog("close");
}

void AppDelegate::showHelp()
{
    guiLog("help");
    QDesktopServices::openUrl(m_defaults.webPage("/prod/bbs.php?prod=lanweave"));
}
