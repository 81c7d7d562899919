// The routing-table control: the client's means to send the host's traffic through the
// virtual LAN when its server asks for it. CRouteTables holds the routes by destination;
// a CRouteCommand is one route with its counted host routes for the addresses that must
// keep their old way out (the peers' public addresses, the DNS servers), so that the
// tunnel's own traffic never enters the tunnel. The host's routes are reached only through
// an IRouteSystem; the backend built here prints what it would do and changes nothing.
#ifndef CROUTECOMMAND_H
#define CROUTECOMMAND_H

#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>

#include <map>
#include <string>

class CStunClient;
class IRouteSystem;

// One route of the host: destination/netmask through gateway, and for the default route
// ("0.0.0.0") the host routes of the bypass addresses through the gateway it had before.
class CRouteCommand {
public:
    // Null texts leave every text "" (with a line saying so). system is not owned; null
    // uses the printing backend. For "0.0.0.0" the DNS servers become the bypass addresses.
    CRouteCommand(const char* destination, const char* netmask, const char* gateway,
                  IRouteSystem* system = nullptr);
    // The default route takes its bypass host routes with it.
    ~CRouteCommand();
    CRouteCommand(const CRouteCommand&) = delete;
    CRouteCommand& operator=(const CRouteCommand&) = delete;

    // Puts the route in place unless it already is: saves the destination's current
    // gateway, keeps the bypass addresses on it, then routes through this gateway.
    void CheckAndSetRoutingTable();
    // The bypass addresses become the host's DNS servers, each counted once.
    void getDnsServerAddresses();
    // Outputs "" first; 0 when the current route was read, -1 when not (always here).
    int getRoutingInfo(std::string destination, std::string netmask, std::string& gateway,
                       std::string& interfaceIndex);
    // Nothing unless destination, netmask and gateway are non-empty.
    void SetGateway(std::string destination, std::string netmask, std::string gateway, const char* interfaceIndex);
    // Nothing unless destination and netmask are non-empty.
    void DelGateway(std::string destination, std::string netmask);
    std::string GetMorvaNic();
    int MorvaNicHasGetIPAddress();

    // The virtual interface's identifier in route commands: "MORVA" until a login whose
    // reply asks for routing sets the upper-cased setting.
    static std::string VirtualNICID;

    // Public address text -> the number of peers using it; the default route's only.
    std::map<std::string, int> m_bypassAddresses;
    std::string m_savedGateway;         // what the destination had before this route
    std::string m_savedInterfaceIndex;  // and its interface index
    std::string m_destination;
    std::string m_netmask;
    std::string m_gateway;

private:
    IRouteSystem* m_system;
    static unsigned char m_logID;
};

// The client's routes by destination text; it owns their commands. Lock order: the client
// lock first, then the table's mutex, which DelGataWay, CheckAndSetRoutingTable and
// ExternalAddressOfSomeOneChange take inside.
class CRouteTables {
public:
    CRouteTables();
    // Joins a routing thread still pending and deletes every route command.
    ~CRouteTables();
    CRouteTables(const CRouteTables&) = delete;
    CRouteTables& operator=(const CRouteTables&) = delete;

    // Keeps the login's texts and the client, and starts the routing thread after joining
    // the previous one. -1 for a null client (nothing kept) or when the thread cannot be
    // started, else 0. Core thread, client lock held.
    int EnableRoutingTables(CStunClient* client, const char* serverAddr, const char* indexSrvAddr,
                            const char* indexSrvAddr2, const char* group, const char* user,
                            const char* password);
    // The routing thread's body: it does no work yet.
    static ACE_THR_FUNC_RETURN Routing_Table_Thread_Proc(void* client);
    // Re-applies every route, in destination order; 0.
    int CheckAndSetRoutingTable();
    // A peer's public address moved from oldIP to newIP: one count of the default route's
    // bypass host routes moves with it, and a host route goes or comes with its last or
    // first user.
    void ExternalAddressOfSomeOneChange(std::string newIP, std::string oldIP);
    // Removes the route of the destination, when there is one.
    void DelGataWay(std::string destination);
    void Stop();
    // After the loop has ended (or on the core thread): deletes every route command and
    // joins the routing thread.
    void WaitStop();
    // Deletes every route command; no lock.
    void MyClear();

    std::map<std::string, CRouteCommand*> m_routeTable;
    ACE_Thread_Mutex m_mutex;
    int m_running;
    std::string m_serverAddr;
    std::string m_indexSrvAddr;
    std::string m_indexSrvAddr2;
    std::string m_group;
    std::string m_user;
    std::string m_password;
    ACE_thread_t m_threadID;
    CStunClient* m_client;

private:
    void JoinRoutingThread();

    bool m_threadPending;
    static unsigned char m_logID;
};

#endif
