#include "ServerSource.h"

#include "CClientConfigFile.h"

#include <ace/INET_Addr.h>

#include <arpa/inet.h>
#include <cstring>

bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src)
{
    if (cfg == nullptr)
        return false;
    const char* server = cfg->getServerAddr();
    if (server == nullptr || server[0] == '\0')
        return false;
    char text[INET_ADDRSTRLEN] = "";
    if (src.get_host_addr(text, sizeof text) == nullptr)
        return false;
    return strcmp(text, server) == 0 &&
           src.get_port_number() == cfg->getServerPort();
}
