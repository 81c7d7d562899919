// Time-throttled flushing of standard output; see StdoutFlusher.h.
#include "StdoutFlusher.h"

#include <cstdio>

// m_last starts one interval back, so the very first flushWhenDue call already finds the interval
// passed and flushes.
StdoutFlusher::StdoutFlusher(int intervalMs)
    : m_interval(std::chrono::milliseconds(intervalMs)),
      m_last(std::chrono::steady_clock::now() - m_interval)
{
}

void StdoutFlusher::flushWhenDue()
{
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // With a 200 ms interval, calls at 0, 150 and 210 ms flush at 0 and 210 only.
    if (now - m_last < m_interval)
        return;
    m_last = now;
    fflush(stdout);
}

void StdoutFlusher::flushNow()
{
    m_last = std::chrono::steady_clock::now();
    fflush(stdout);
}
