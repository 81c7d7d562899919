// The routing and neighbour tables a client test's logins read. Every test binary that can
// build a client links this: from before its first test, the gateway look-up reads empty
// tables, so that no login of a test finds the host's default gateway or sends it the
// datagram that prompts its resolution. Test support only.
#ifndef TESTGATEWAYTABLES_H
#define TESTGATEWAYTABLES_H

#include <string>

// Puts the empty tables back in place; a test that set other tables calls it when done.
void UseNoGatewayTables();

// A routing table whose default route goes through 127.0.0.1 and a neighbour table that
// gives 127.0.0.1 the complete entry `mac` ("" leaves it unresolved): the look-up then finds
// a gateway and prompts it on loopback only. Both files are written into dir.
void UseLoopbackGatewayTables(const std::string& dir, const std::string& mac);

#endif
