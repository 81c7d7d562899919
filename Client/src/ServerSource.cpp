#include "ServerSource.h"

#include "CClientConfigFile.h"
#include "CMessageSock.h"

#include <ace/INET_Addr.h>

#include <netinet/in.h>

namespace {

// The configured server as the socket sends to it; false without one ("0.0.0.0" is the
// setting of a client that has none).
bool configuredServer(const CClientConfigFile* cfg, ACE_INET_Addr& server)
{
    return cfg != nullptr && ParseIPv4Endpoint(cfg->getServerAddr(), cfg->getServerPort(), server) == 0 &&
           server.get_ip_address() != INADDR_ANY;
}

}  // namespace

bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src)
{
    ACE_INET_Addr server;
    return configuredServer(cfg, server) && server.get_ip_address() == src.get_ip_address() &&
           server.get_port_number() == src.get_port_number();
}

bool IsConfiguredServerHost(const CClientConfigFile* cfg, const ACE_INET_Addr& addr)
{
    ACE_INET_Addr server;
    return configuredServer(cfg, server) && server.get_ip_address() == addr.get_ip_address();
}
