// The one test of whether a received datagram came from the client's own registration
// server: messages only a server may send are acted on only from there.
#ifndef SERVERSOURCE_H
#define SERVERSOURCE_H

class ACE_INET_Addr;
class CClientConfigFile;

// 1 when src is the configured server's address (dotted text, compared byte for byte) and
// port; 0 without settings or without a configured server address.
bool IsFromConfiguredServer(const CClientConfigFile* cfg, const ACE_INET_Addr& src);

#endif
