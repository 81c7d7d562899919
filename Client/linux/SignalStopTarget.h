// The client that the console's stop signals reach. A signal may be handled on any thread of
// the process (the index-query thread too) while the console thread builds or deletes the
// client, so the handler finds the client here, through lock-free atomics only, and the
// console thread deletes a client only once no handler still holds it. A stop that comes
// before the client exists, or while it is being built, is kept for it.
#ifndef SIGNALSTOPTARGET_H
#define SIGNALSTOPTARGET_H

#include <atomic>

class CStunBase;

class SignalStopTarget {
public:
    constexpr SignalStopTarget() noexcept {}
    SignalStopTarget(const SignalStopTarget&) = delete;
    SignalStopTarget& operator=(const SignalStopTarget&) = delete;

    // A signal handler's hold on the target: while it lives, the client it found (null when
    // none was set) is not deleted. Safe in a signal handler, on any thread.
    class Use {
    public:
        explicit Use(SignalStopTarget& target);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        CStunBase* client() const { return m_client; }

    private:
        SignalStopTarget& m_target;
        CStunBase* m_client;
    };

    // The signal handler's stop: records it, then stops the client if one is set; a client
    // set later is stopped by set(). Safe in a signal handler, on any thread.
    void requestStop();
    // Whether a stop was requested since the last forgetStop().
    bool stopRequested() const { return m_stopRequested.load(); }
    // Console thread, before it builds a client: stops requested until now were meant for
    // clients that are gone.
    void forgetStop() { m_stopRequested.store(false); }

    // Console thread, once the client is built: from now on handlers stop this client, and
    // it is stopped at once when a stop was requested before (its loop then never starts).
    void set(CStunBase* client);
    // Console thread, before the client is deleted: handlers that start from now on find no
    // client, and this returns once every handler that found it has let go. Never called
    // from a signal handler.
    void clear();

private:
    std::atomic<CStunBase*> m_client{nullptr};
    std::atomic<int> m_uses{0};
    std::atomic<bool> m_stopRequested{false};
};

#endif
