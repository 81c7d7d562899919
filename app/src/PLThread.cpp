// The worker object: one client core driven from the shell's UI thread.
#include "PLThread.h"

#include "CMemoryCredentialStore.h"
#include "DocumentsFolder.h"
#include "ProfileSettingsWriter.h"
#include "StunClientInterface.h"
#include "md5class.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct StatusText {
    int status;
    const char* text;
};

// Statuses 0, 1 and 4 are all "still logging in" to the user.
const StatusText kStatusTexts[] = {
    {0, "正在登录"},
    {1, "正在登录"},
    {2, "登录成功"},
    {3, "用户名或密码错误"},
    {4, "正在登录"},
    {5, "VPN设备打开失败"},
    {6, "此账户在其他地方登录"},
    {7, "此账户被管理员强制下线"},
    {NETABNORMAL_STATUS, "网络异常"},
};
const char kOtherStatusText[] = "网络超时";

const char kSettingsFile[] = "stun.config";
const char kSavedProfileFile[] = "stun.config_save";

}  // namespace

// A null credential store makes the object own a memory store for its whole life. A caller's store
// is only borrowed and must outlive the object.
PLThread::PLThread(ICredentialStore* credentials, const std::string& documentsFolder)
    : m_credentials(credentials), m_documents(documentsFolder)
{
    if (!m_credentials) {
        m_ownCredentials = new CMemoryCredentialStore();
        m_credentials = m_ownCredentials;
    }
    if (m_documents.empty())
        m_documents = DocumentsFolder();
}

PLThread::~PLThread()
{
    // Stops and joins any worker before the owned store is deleted.
    release_handle();
    delete m_ownCredentials;
}

int PLThread::set_login_param(const char* group, const char* user, const char* passwd)
{
    // A second client would leave the first one running with nothing to stop it.
    release_handle();
    m_group = group ? group : "";
    m_user = user ? user : "";
    m_passwd = passwd ? passwd : "";
    char digest[kPasswdDigestSize];
    // m_passwd2 keeps the digest for save_param. digest must hold kPasswdDigestSize bytes.
    MakePasswdDigest(m_passwd.c_str(), digest);
    m_passwd2 = digest;
    std::string path = DocumentsPath(m_documents, kSettingsFile);
    // A password whose first byte is 0x01 goes to the client as it is. Every other password is
    // replaced by its digest.
    const char* handed = m_passwd.c_str()[0] == 0x01 ? m_passwd.c_str() : digest;
    m_client = make_stunclient_instance(path.c_str(), m_group.c_str(), m_user.c_str(), handed);
    // Clears the local copy of the digest. The copy kept in m_passwd2 is untouched.
    memset(digest, 0, sizeof digest);
    return 0;
}

int PLThread::get_encryption_passwd(const char* passwd, char* buf)
{
    MakePasswdDigest(passwd, buf);
    return 0;
}

int PLThread::run_async()
{
    // A worker that has already finished is still joinable, so the next run needs release_handle
    // to join it first.
    if (m_worker.joinable())
        return -1;
    m_worker = std::thread([this]() { run(); });
    return 0;
}

int PLThread::run()
{
    // The client is read once at the start. Only release_handle clears it, and release_handle
    // joins this thread before doing so.
    void* client = m_client;
    if (!client)
        return 1;
    stunclient_run(client);
    fprintf(stderr, "plthread stop\n");
    return 0;
}

int PLThread::stop()
{
    stunclient_stop(m_client);
    return 0;
}

int PLThread::status()
{
    if (!m_client)
        return NOINSTANCE_STATUS;
    // Preset, so a status that get_status never writes reads as having no instance.
    int s = NOINSTANCE_STATUS;
    get_status(m_client, &s);
    return s;
}

int PLThread::get_vpn_ip_and_netmask(char* ip, char* netmask)
{
    if (!m_client)
        return 1;
    return get_ipv4_info(m_client, ip, netmask);
}

int PLThread::get_pelto_msg(char* buf, int length)
{
    return get_msg(buf, length);
}

int PLThread::release_handle()
{
    // Stopping comes before joining, because the join waits for run(), which sits in
    // stunclient_run. The client is released only after the join, once the worker no longer uses
    // it.
    stunclient_stop(m_client);
    // Also without a client: a worker started then has left run() at once, and left
    // unjoined it would refuse the next run_async and end the process when this object
    // goes.
    if (m_worker.joinable())
        m_worker.join();
    if (!m_client)
        return 0;
    release_stunclient(m_client);
    m_client = nullptr;
    return 0;
}

const char* PLThread::str_stat(int status)
{
    // A linear search of the table. Any status not listed, including negative ones, gets the one
    // fallback text.
    for (const StatusText& s : kStatusTexts) {
        if (s.status == status)
            return s.text;
    }
    return kOtherStatusText;
}

int PLThread::save_param()
{
    std::string path = DocumentsPath(m_documents, kSettingsFile);
    // Without a Documents folder there is no file to write, and no failure to report.
    if (path.empty())
        return 0;
    // The file gets the password digest, never the plain password. The first two fields stay
    // empty.
    ProfileSettings profile = {"", "", m_group.c_str(), m_user.c_str(), m_passwd2.c_str()};
    // A write failure is only logged. The result is still 0.
    if (WriteProfileSettings(path.c_str(), profile) != 0)
        fprintf(stderr, "save_param: cannot write %s\n", path.c_str());
    return 0;
}

int PLThread::save_info()
{
    std::string path = DocumentsPath(m_documents, kSavedProfileFile);
    // With no Documents folder the path is empty and fopen fails, so only the credential store is
    // written.
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
        fprintf(f, "groupname=%s\n", m_group.c_str());
        fprintf(f, "username=%s\n", m_user.c_str());
        fclose(f);
    }
    // The password is kept in the credential store under (group, user) and not in the file.
    if (m_credentials->store(m_group, m_user, m_passwd) != 0)
        fprintf(stderr, "save_info: the credential store refused the password\n");
    return 0;
}

int PLThread::load_info()
{
    std::string path = DocumentsPath(m_documents, kSavedProfileFile);
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return 1;
    char value[128];
    // The fields are read in file order. Each value takes up to 127 characters and stops at the
    // first blank.
    if (fscanf(f, "groupname=%127s\n", value) == 1)
        m_group = value;
    if (fscanf(f, "username=%127s\n", value) == 1)
        m_user = value;
    bool filePasswd = fscanf(f, "passwd=%127s\n", value) == 1;
    if (filePasswd)
        m_passwd = value;
    memset(value, 0, sizeof value);
    fclose(f);
    // A password from the file wins. Otherwise the credential store is asked under the group and
    // user just read, and a missing entry leaves m_passwd as it was.
    if (!filePasswd) {
        std::string secret;
        if (m_credentials->load(m_group, m_user, &secret) == 0)
            m_passwd = secret;
    }
    // Returns 1 only when the file cannot be opened. Missing lines leave the earlier values in
    // place.
    return 0;
}

int PLThread::i_live_connect(const char* serverAddress)
{
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(kLiveProbePort);
    if (!serverAddress || inet_pton(AF_INET, serverAddress, &server.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Connecting a UDP socket sends nothing. It only fixes the peer, so later send and recv calls
    // go to the server's probe port. The caller owns the returned descriptor and must close it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
