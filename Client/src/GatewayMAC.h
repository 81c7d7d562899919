// The default gateway's link-layer address in the 12-digit form the login message carries.
// The look-up itself is the Linux layer of gateway_linux.h.
#ifndef GATEWAYMAC_H
#define GATEWAYMAC_H

#include <string>

// Packs a colon-separated MAC text into 12 lower-case hex digits, filling from the right:
// an octet written with one digit gets its leading 0. Fewer than 11 digits give "0".
// "0:1b:2c:d:4e:5f" gives "001b2c0d4e5f"; "" gives "0".
std::string PackGatewayMAC(const char* macText);

// Finds the default gateway, prompts its resolution, reads its MAC and packs it. "0" when
// there is no IPv4 default gateway or its address is not resolved. Blocks for at most about
// half a second while the neighbour is resolved. A null file is the one SetGatewayTables
// chose for the process.
std::string QueryDefaultGatewayMAC(const char* routeFile = nullptr, const char* arpFile = nullptr);

// The routing and neighbour tables that every later look-up of the process reads, the
// login's among them; null is the calling thread's own table under /proc, which is where
// both stay unless this is called. Tests call it before they build a client, so that a
// login reads a table of theirs and prompts no gateway of the host. Any thread.
void SetGatewayTables(const char* routeFile, const char* arpFile);

#endif
