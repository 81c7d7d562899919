// The routing-table control the client drives at login, every minute while online and at
// logout. For now it holds only the calls the client object makes, and none of them
// touches a route yet.
#ifndef CROUTECOMMAND_H
#define CROUTECOMMAND_H

#include <string>

#include <string>

class CStunClient;

// A route change the routing-table control would make.
class CRouteCommand {
public:
    // The virtual interface's identifier in route commands, upper-cased at each login.
    static std::string VirtualNICID;
};

class CRouteTables {
public:
    CRouteTables();
    ~CRouteTables();
    CRouteTables(const CRouteTables&) = delete;
    CRouteTables& operator=(const CRouteTables&) = delete;

    // Called with the client lock held; each takes the tables' own lock inside.
    void CheckAndSetRoutingTable();
    void DelGataWay(const char* destination);
    // A peer's public address changed from oldIP to newIP.
    void ExternalAddressOfSomeOneChange(std::string newIP, std::string oldIP);
    void Stop();
    // Turns the routing-table control on for a login whose reply asked for it. Does
    // nothing yet: the routing-table control is not built.
    void EnableRoutingTables(CStunClient* client, const char* server, const char* index,
                             const char* index2, const char* group, const char* user,
                             const char* passwd);
    // After the loop has ended: waits until the routing work has stopped.
    void WaitStop();

private:
    int m_running;
};

#endif
