// The login window's ClientControl over the real worker object.
#ifndef PLTHREADCONTROL_H
#define PLTHREADCONTROL_H

#include "ClientControl.h"
#include "PLThread.h"

// Adds no state or checks of its own: each override passes its arguments to the same-named
// PLThread method and returns that method's result unchanged.
class PLThreadControl : public ClientControl {
public:
    // thread is not owned and outlives this object.
    explicit PLThreadControl(PLThread& thread) : m_thread(thread) {}

    void release_handle() override { m_thread.release_handle(); }
    int set_login_param(const char* group, const char* user, const char* passwd) override
    {
        return m_thread.set_login_param(group, user, passwd);
    }
    int run_async() override { return m_thread.run_async(); }
    int stop() override { return m_thread.stop(); }
    int status() override { return m_thread.status(); }
    // The ip and netmask buffers are filled by PLThread, so their needed sizes are its rules;
    // nothing here checks them.
    int get_vpn_ip_and_netmask(char* ip, char* netmask) override
    {
        return m_thread.get_vpn_ip_and_netmask(ip, netmask);
    }
    int get_encryption_passwd(const char* passwd, char* buf) override
    {
        return m_thread.get_encryption_passwd(passwd, buf);
    }

private:
    // A reference, so every call reaches the one PLThread the caller built.
    PLThread& m_thread;
};

#endif
