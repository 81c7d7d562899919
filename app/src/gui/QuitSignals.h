// Ends the windowed program on SIGTERM, SIGINT and SIGHUP (a desktop session that ends, a
// terminal closed) the way closing its window does, so that the client says "UserQuit".
// The handler only writes the signal's number into a pipe; the event loop reads it through
// a socket notifier and closes the window there, where Qt may be called.
#ifndef QUITSIGNALS_H
#define QUITSIGNALS_H

#include <QObject>
#include <QPointer>

#include <csignal>

class QSocketNotifier;
class QWidget;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for the whole process (any thread may take the signal);
    // window (not owned) is closed on a signal. One object at a time, on the UI thread,
    // with a QApplication.
    explicit QuitSignals(QWidget* window);
    // Puts the handlers back as they were and closes the pipe.
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Whether the handlers are in place (the pipe could be made).
    bool ok() const { return m_notifier != nullptr; }

private slots:
    void signalArrived();

private:
    QPointer<QWidget> m_window;
    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previous[3];
};

#endif
