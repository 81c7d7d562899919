// The one test of whether a received datagram came from the client's own registration
// server: messages only a server may send are acted on only from there.
#ifndef SERVERSOURCE_H
#define SERVERSOURCE_H

class ACE_INET_Addr;
class CClientConfigFile;

// 1 when src is the configured server's IPv4 address and port, compared as values: the
// setting is read the way the socket reads it to send ("127.1" and "127.000.000.001" are
// 127.0.0.1), so the answers to what was sent there count. 0 without settings or without a
// configured server address that reads as one.
bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src);

// The same for the address alone, whatever the port.
bool IsConfiguredServerHost(const CClientConfigFile* cfg, const ACE_INET_Addr& addr);

// The configured server's endpoint, read the same way, in endpoint: true, or false (endpoint
// untouched) without settings or without a server address that reads as one.
bool ConfiguredServerEndpoint(const CClientConfigFile* cfg, ACE_INET_Addr& endpoint);

#endif
