// The worker object's operations that the login window uses. The program hands in the real
// worker object (PLThreadControl); a test hands in a fake that plays a status sequence, so
// that every transition can be driven without a server and without waiting.
#ifndef CLIENTCONTROL_H
#define CLIENTCONTROL_H

class ClientControl {
public:
    virtual ~ClientControl() = default;

    // Stops the previous client, waits for its worker thread and deletes it.
    virtual void release_handle() = 0;
    // Creates the client for this login (its index query starts at once). 0 on success.
    virtual int set_login_param(const char* group, const char* user, const char* passwd) = 0;
    // Runs the client's loop on a worker thread. 0 on success.
    virtual int run_async() = 0;
    // Sets the client's stop flag; does not wait.
    virtual int stop() = 0;
    // The client status, -1 without a client.
    virtual int status() = 0;
    // The virtual address and netmask into two buffers of at least 16 bytes; 1 without a
    // client.
    virtual int get_vpn_ip_and_netmask(char* ip, char* netmask) = 0;
    // The digest form of passwd (0x01, 32 hexadecimal digits, NUL) into buf of at least 34
    // bytes.
    virtual int get_encryption_passwd(const char* passwd, char* buf) = 0;
};

#endif
