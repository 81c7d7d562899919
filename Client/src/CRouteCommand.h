// The routing-table control the client drives at login, every minute while online and at
// logout. For now it holds only the calls the client object makes, and none of them
// touches a route yet.
#ifndef CROUTECOMMAND_H
#define CROUTECOMMAND_H

#include <string>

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
    // After the loop has ended: waits until the routing work has stopped.
    void WaitStop();

private:
    int m_running;
};

#endif
