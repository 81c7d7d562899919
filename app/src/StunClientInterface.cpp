// The C interface into the client core.
#include "StunClientInterface.h"

#include "CStunClient.h"

#include <ace/Guard_T.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A global, so it starts zeroed and get_msg sees it empty.
char ios_msg[1024];

namespace {

// The dotted texts are at most 15 characters; the callers' buffers hold 16 bytes.
const size_t kIPv4TextBuffer = 16;

void copyBounded(char* dst, const char* src)
{
    if (!dst)
        return;
    // At most 15 characters are copied and then the NUL, which fits the 16-byte buffers; a null
    // source gives "".
    size_t n = src ? strnlen(src, kIPv4TextBuffer - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

CStunClient* asClient(void* client)
{
    return static_cast<CStunClient*>(client);
}

}  // namespace

void* make_stunclient_instance(const char* settingsPath, const char* group, const char* user,
                               const char* passwdDigest)
{
    std::string path = settingsPath ? settingsPath : "";
    // The constructor gets a writable, NUL-ended copy of the path; a null path becomes "".
    std::vector<char> pathText(path.begin(), path.end());
    pathText.push_back('\0');
    CStunClient* client = new CStunClient(pathText.data(), group, user, passwdDigest);
    // The global points at the newest client; release clears it only while it still names the
    // client being deleted, so releasing an older one keeps a newer one in place.
    pStunClient = client;
    return client;
}

int release_stunclient(void* client)
{
    if (!client)
        return 1;
    if (pStunClient == asClient(client))
        pStunClient = nullptr;
    delete asClient(client);
    return 0;
}

int stunclient_run(void* client)
{
    if (!client)
        return 1;
    asClient(client)->run();
    return 0;
}

int stunclient_stop(void* client)
{
    if (!client)
        return 1;
    asClient(client)->stop();
    return 0;
}

int get_status(void* client, int* status)
{
    if (!client)
        return 1;
    if (status)
        *status = asClient(client)->getStatus();
    return 0;
}

int get_ipv4_info(void* client, char* address, char* netmask)
{
    if (!client)
        return 1;
    CStunClient* c = asClient(client);
    // The loop replaces the address at a new login.
    ACE_Guard<ACE_Thread_Mutex> guard(c->m_mutex);
    copyBounded(address, c->m_VirtualIPAndNetmask.getIPAddr());
    copyBounded(netmask, c->m_VirtualIPAndNetmask.getNetMask());
    return 0;
}

int get_msg(char* buf, int size)
{
    if (ios_msg[0] == '\0' || !buf || size <= 0)
        return 0;
    // snprintf cuts the text to size-1 characters but returns the full length of ios_msg, which
    // may exceed size.
    return snprintf(buf, static_cast<size_t>(size), "%s", ios_msg);
}
