// Keeps a block-buffered standard output timely: the run loop asks it often, and it
// flushes at most once per interval, so a person or a test reading the console sees each
// line soon while busy traffic costs one write per interval instead of one per line.
// It is not a logger; the lines are still printed with printf.
#ifndef STDOUTFLUSHER_H
#define STDOUTFLUSHER_H

#include <chrono>

class StdoutFlusher {
public:
    // Interval between flushes; the first call flushes at once.
    explicit StdoutFlusher(int intervalMs);

    // Flushes standard output when the interval has passed since the last flush. Real
    // time, not the client's replaceable clock: a frozen test clock must not hold lines
    // back. Called on the loop thread without the client lock.
    void flushWhenDue();
    // Flushes now (the loop is ending).
    void flushNow();

private:
    std::chrono::steady_clock::duration m_interval;
    std::chrono::steady_clock::time_point m_last;
};

#endif
