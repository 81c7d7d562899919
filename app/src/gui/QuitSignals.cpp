// The stop signals of the windowed program, carried into its event loop.
#include "QuitSignals.h"

#include "WidgetStyle.h"

#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe of the one QuitSignals; -1 when there is none. Read by the
// handler, which may run on any thread of the process.
volatile sig_atomic_t pipeWriteEnd = -1;

void onQuitSignal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    int fd = pipeWriteEnd;
    // A full pipe already holds a signal that the loop has still to read: losing this one
    // changes nothing.
    if (fd >= 0)
        (void)!write(fd, &b, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QWidget* window) : m_window(window)
{
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        guiLog("pipe2: %s: the window does not close on a stop signal", strerror(errno));
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    pipeWriteEnd = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::signalArrived);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kQuitSignals / sizeof kQuitSignals[0]; ++i)
        sigaction(kQuitSignals[i], &sa, &m_previous[i]);
}

QuitSignals::~QuitSignals()
{
    if (!m_notifier)
        return;
    for (size_t i = 0; i < sizeof kQuitSignals / sizeof kQuitSignals[0]; ++i)
        sigaction(kQuitSignals[i], &m_previous[i], nullptr);
    pipeWriteEnd = -1;
    delete m_notifier;
    close(m_pipe[0]);
    close(m_pipe[1]);
}

void QuitSignals::signalArrived()
{
    unsigned char b = 0;
    int last = 0;
    while (read(m_pipe[0], &b, 1) == 1)
        last = b;
    guiLog("signal %d: closing the window", last);
    // The window's own close: the client is released (its "UserQuit" goes out) and the
    // last window closing ends the event loop with status 0.
    if (m_window)
        m_window->close();
}
