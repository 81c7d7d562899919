// The application shell's handle on one client core: it turns the login form's password
// into the digest form, creates the client through the C interface, runs its loop on a
// worker thread of its own, answers status and address queries, stops and releases the
// client, and names a status for the user. No toolkit: the windows call it on their UI
// thread.
#ifndef PLTHREAD_H
#define PLTHREAD_H

#include <string>
#include <thread>

class ICredentialStore;
class CMemoryCredentialStore;

// Status codes of the shell besides the client statuses.
const int NOINSTANCE_STATUS = -1;     // no client
const int NETABNORMAL_STATUS = 9;     // never produced by the core
const int LOGINTIMEOUT_STATUS = 100;  // the shell's own login time-out

// The UDP port of the reachability probe's server.
const unsigned short kLiveProbePort = 17800;

class PLThread {
public:
    // `credentials` keeps the password of save_info and load_info; it is not owned and must
    // outlive the object; null gives a store in memory. `documentsFolder` is where
    // "stun.config" and "stun.config_save" live; "" means DocumentsFolder(). Without a
    // folder (no home) there is no path to either file: the client gets its built-in
    // settings, the savers write no file and load_info finds none.
    explicit PLThread(ICredentialStore* credentials = nullptr,
                      const std::string& documentsFolder = std::string());
    // Stops and releases a client still held, joining its worker thread first.
    virtual ~PLThread();
    PLThread(const PLThread&) = delete;
    PLThread& operator=(const PLThread&) = delete;

    // Keeps the three texts, makes the digest, and creates the client on
    // Documents/"stun.config" (which need not exist) with the password itself when it
    // already starts with 0x01, else with its digest. A client still held is released
    // first. Its index query starts at once. Returns 0.
    int set_login_param(const char* group, const char* user, const char* passwd);
    // The digest form of `passwd` (always digested) into `buf` of at least 34 bytes. 0.
    int get_encryption_passwd(const char* passwd, char* buf);
    // Starts the worker thread whose body is run(). 0 started; -1 when a worker of this
    // client already exists (the loop must never run twice).
    int run_async();
    // Runs the client's loop on the calling thread until it is stopped, then logs
    // "plthread stop" and signals completion. 1 without a client, else 0.
    int run();
    // Sets the client's stop flag and returns at once. 0.
    int stop();
    // NOINSTANCE_STATUS without a client, else the client status.
    int status();
    // Copies the virtual address and netmask into two buffers of at least 16 bytes.
    // 1 without a client, else 0.
    int get_vpn_ip_and_netmask(char* ip, char* netmask);
    // The shell message of the C interface into buf (at most length bytes).
    int get_pelto_msg(char* buf, int length);
    // Without a client only joins a worker that has already left run(); otherwise stops
    // the client, waits until its worker has left run() (about one pass of the loop),
    // deletes it and forgets it. Nothing in it waits on the network, so the UI thread may
    // call it at any ending. 0.
    int release_handle();

    // The text shown to the user for a status code (UTF-8, constant).
    static const char* str_stat(int status);

    // Replaces Documents/"stun.config" with the six profile lines (UserKey1 and UserKey2
    // empty, the digest as passwd), mode 0600. Writes nothing when the file cannot be
    // made. 0.
    int save_param();
    // Writes Documents/"stun.config_save" with the group and user lines (no secret in it,
    // so the umask's mode) and keeps the password in the credential store under the group and user. 0.
    int save_info();
    // Reads group, user and, when there is one, passwd from Documents/"stun.config_save"
    // (each at most 127 characters); a password the file does not give comes from the
    // credential store. 1 when the file cannot be opened, else 0.
    int load_info();
    // A UDP socket connected to serverAddress (dotted IPv4) port kLiveProbePort: its
    // descriptor, which the caller closes, or -1.
    int i_live_connect(const char* serverAddress);

    const std::string& group() const { return m_group; }
    const std::string& user() const { return m_user; }
    const std::string& passwd() const { return m_passwd; }
    // The digest of passwd (33 characters).
    const std::string& passwd2() const { return m_passwd2; }
    // The client created by the last set_login_param, null when none.
    void* client() const { return m_client; }
    const std::string& documentsFolder() const { return m_documents; }

private:
    ICredentialStore* m_credentials;
    CMemoryCredentialStore* m_ownCredentials = nullptr;
    std::string m_documents;

    std::string m_group;
    std::string m_user;
    std::string m_passwd;
    std::string m_passwd2;
    void* m_client = nullptr;

    // The worker of run_async; joining it is the wait for its completion.
    std::thread m_worker;
};

#endif
