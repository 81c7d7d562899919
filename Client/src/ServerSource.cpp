#include "ServerSource.h"

#include "CClientConfigFile.h"

#include <ace/INET_Addr.h>

bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src)
{
    return IsConfiguredServerHost(cfg, src) && src.get_port_number() == cfg->getServerPort();
}

bool IsConfiguredServerHost(const CClientConfigFile* cfg, const ACE_INET_Addr& addr)
{
    return cfg != nullptr && cfg->getServerIPv4() != 0 && cfg->getServerIPv4() == addr.get_ip_address();
}
