/*
 * Compares a received address with the configured server's IPv4 address and port, and builds that
 * server's endpoint from the same settings. A null config, or a configured address of 0, counts as
 * no server.
 */
#include "ServerSource.h"

#include "CClientConfigFile.h"

#include <ace/INET_Addr.h>

namespace {

bool HasServer(const CClientConfigFile* cfg) { return cfg != nullptr && cfg->getServerIPv4() != 0; }

}  // namespace

bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src)
{
    // The host test runs first, so cfg is known to be non-null before its port is read.
    return IsConfiguredServerHost(cfg, src) && src.get_port_number() == cfg->getServerPort();
}

bool IsConfiguredServerHost(const CClientConfigFile* cfg, const ACE_INET_Addr& addr)
{
    return HasServer(cfg) && cfg->getServerIPv4() == addr.get_ip_address();
}

bool ConfiguredServerEndpoint(const CClientConfigFile* cfg, ACE_INET_Addr& endpoint)
{
    if (!HasServer(cfg))
        return false;
    endpoint.set(cfg->getServerPort(), cfg->getServerIPv4());
    return true;
}
