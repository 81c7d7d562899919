// The routing-table control; see CRouteCommand.h.
#include "CRouteCommand.h"

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "IRouteSystem.h"
#include "PLShmLogManager.h"
#include "PrintingRouteSystem.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <cstring>

namespace {

// The default route's destination: only a command with this destination keeps bypass host routes,
// and CRouteTables looks the default route up by this text.
const char kDefaultRoute[] = "0.0.0.0";
// Netmask of the single-address host routes made for each bypass address.
const char kHostMask[] = "255.255.255.255";

}  // namespace

std::string CRouteCommand::VirtualNICID = "MORVA";
// 255 means no log has been made yet; the first constructor creates it, and every later object
// shares it.
unsigned char CRouteCommand::m_logID = 255;
unsigned char CRouteTables::m_logID = 255;

CRouteCommand::CRouteCommand(const char* destination, const char* netmask, const char* gateway,
                             IRouteSystem* system)
    : m_system(system != nullptr ? system : &PrintingRouteSystem::instance())
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("RouteCom", 0);
    // The three texts stay empty, so the SetGateway and DelGateway calls later made on them do
    // nothing.
    if (destination == nullptr || netmask == nullptr || gateway == nullptr) {
        printf("Invalid parameter to constructor of CRouteCommand class!\n");
        return;
    }
    m_destination = destination;
    m_netmask = netmask;
    m_gateway = gateway;
    if (m_destination == kDefaultRoute)
        getDnsServerAddresses();
}

CRouteCommand::~CRouteCommand()
{
    // Only the default route removes anything here. The route of its destination stays on the
    // host, which is why DelGataWay deletes that route before deleting the command.
    if (m_destination != kDefaultRoute)
        return;
    for (const auto& bypass : m_bypassAddresses)
        DelGateway(bypass.first, kHostMask);
}

void CRouteCommand::CheckAndSetRoutingTable()
{
    printf("Now modify routing table: %s %s ==> %s\n", m_destination.c_str(), m_netmask.c_str(),
           m_gateway.c_str());
    std::string gateway;
    std::string interfaceIndex;
    if (getRoutingInfo(m_destination, m_netmask, gateway, interfaceIndex) == -1) {
        printf("getRoutingInfo failed!\n");
        return;
    }
    printf("Get gateway for: %s(%s), result: %s, NIC index: %s\n", m_destination.c_str(), m_netmask.c_str(),
           gateway.c_str(), interfaceIndex.c_str());
    if (gateway == m_gateway)
        return;
    // This check comes before anything is saved, so an attempt refused here leaves the earlier
    // saved gateway and index as they were.
    if (MorvaNicHasGetIPAddress() == 0) {
        printf("Morva virtual NIC card has not got IP address, can not set routing table now!\n");
        return;
    }
    m_savedGateway = gateway;
    m_savedInterfaceIndex = interfaceIndex;
    // The bypass addresses keep the way out they had before the tunnel takes the route.
    if (m_destination == kDefaultRoute)
        for (const auto& bypass : m_bypassAddresses)
            SetGateway(bypass.first, kHostMask, m_savedGateway, m_savedInterfaceIndex.c_str());
    SetGateway(m_destination, m_netmask, m_gateway, GetMorvaNic().c_str());
}

void CRouteCommand::getDnsServerAddresses()
{
    // Clearing first drops any peer counts. A server listed twice becomes one entry with count 1.
    m_bypassAddresses.clear();
    for (const std::string& server : m_system->DnsServers())
        m_bypassAddresses[server] = 1;
}

int CRouteCommand::getRoutingInfo(std::string destination, std::string netmask, std::string& gateway,
                                  std::string& interfaceIndex)
{
    // The outputs are cleared first, so on -1 the caller sees "" for both.
    gateway = "";
    interfaceIndex = "";
    if (destination.empty() || netmask.empty()) {
        printf("Illegal parameters to CRouteCommand::getRoutingInfo!\n");
        return -1;
    }
    return m_system->GetRoute(destination, netmask, gateway, interfaceIndex);
}

void CRouteCommand::SetGateway(std::string destination, std::string netmask, std::string gateway,
                               const char* interfaceIndex)
{
    if (destination.empty() || netmask.empty() || gateway.empty())
        return;
    m_system->SetRoute(destination, netmask, gateway, interfaceIndex);
}

void CRouteCommand::DelGateway(std::string destination, std::string netmask)
{
    if (destination.empty() || netmask.empty())
        return;
    m_system->DeleteRoute(destination, netmask);
}

std::string CRouteCommand::GetMorvaNic() { return m_system->VirtualNicIndex(); }

int CRouteCommand::MorvaNicHasGetIPAddress() { return m_system->VirtualNicHasAddress(); }

CRouteTables::CRouteTables()
    : m_running(0), m_threadID(), m_client(nullptr), m_threadPending(false)
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("RouteTable", 0);
}

CRouteTables::~CRouteTables()
{
    JoinRoutingThread();
    MyClear();
}

int CRouteTables::EnableRoutingTables(CStunClient* client, const char* serverAddr, const char* indexSrvAddr,
                                      const char* indexSrvAddr2, const char* group, const char* user,
                                      const char* password)
{
    printf("Now Entering EnableRoutingTables ZR: %s\n", serverAddr ? serverAddr : "");
    if (client == nullptr)
        return -1;
    m_serverAddr = serverAddr ? serverAddr : "";
    m_indexSrvAddr = indexSrvAddr ? indexSrvAddr : "";
    m_indexSrvAddr2 = indexSrvAddr2 ? indexSrvAddr2 : "";
    m_group = group ? group : "";
    m_user = user ? user : "";
    m_password = password ? password : "";
    m_client = client;
    m_running = 0;
    // One thread per login that asks for routing: the one before has ended by now or
    // ends at once, and joining it leaves no thread record behind.
    JoinRoutingThread();
    // The thread's argument is the client, not the table; THR_JOINABLE lets JoinRoutingThread
    // reclaim the thread.
    if (ACE_Thread_Manager::instance()->spawn(&CRouteTables::Routing_Table_Thread_Proc, client,
                                              THR_NEW_LWP | THR_JOINABLE, &m_threadID) == -1) {
        printf("Create Routing_Table_Thread_Proc failed!\n");
        return -1;
    }
    // Set only after a successful spawn, so a thread that failed to start is never joined.
    m_threadPending = true;
    return 0;
}

ACE_THR_FUNC_RETURN CRouteTables::Routing_Table_Thread_Proc(void*)
{
    printf("CRouteTables::Routing_Table_Thread_Proc not implemented!");
    return 0;
}

int CRouteTables::CheckAndSetRoutingTable()
{
    // The mutex is held across every command's call, so no DelGataWay or address change can delete
    // or alter a command midway.
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    for (auto& route : m_routeTable)
        route.second->CheckAndSetRoutingTable();
    return 0;
}

void CRouteTables::ExternalAddressOfSomeOneChange(std::string newIP, std::string oldIP)
{
    if (newIP == oldIP)
        return;
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    // Only the default route carries bypass host routes; without it the change is ignored.
    auto found = m_routeTable.find(kDefaultRoute);
    if (found == m_routeTable.end())
        return;
    CRouteCommand& route = *found->second;
    CClientConfigFile* cfg = m_client != nullptr ? m_client->GetConfigFile() : nullptr;
    // With no settings every address counts as outside. An address in the host's own LAN gets no
    // bypass host route and no count.
    auto outsideLan = [cfg](const std::string& ip) { return cfg == nullptr || cfg->isInSameLan(ip.c_str()) == 0; };

    if (!oldIP.empty() && outsideLan(oldIP)) {
        auto old = route.m_bypassAddresses.find(oldIP);
        if (old != route.m_bypassAddresses.end() && --old->second < 1) {
            route.DelGateway(oldIP, kHostMask);
            route.m_bypassAddresses.erase(old);
        }
    }
    if (!newIP.empty() && outsideLan(newIP)) {
        auto now = route.m_bypassAddresses.find(newIP);
        if (now == route.m_bypassAddresses.end()) {
            // The first user's host route goes through the gateway saved before the tunnel took
            // the route, like the DNS servers' routes.
            route.SetGateway(newIP, kHostMask, route.m_savedGateway, route.m_savedInterfaceIndex.c_str());
            route.m_bypassAddresses[newIP] = 1;
        } else {
            ++now->second;
        }
    }
}

void CRouteTables::DelGataWay(std::string destination)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    auto found = m_routeTable.find(destination);
    if (found == m_routeTable.end())
        return;
    CRouteCommand* route = found->second;
    // The host route goes first, then the command, whose destructor also removes the default
    // route's bypass host routes, then the table entry.
    route->DelGateway(route->m_destination, route->m_netmask);
    delete route;
    m_routeTable.erase(found);
}

// Only clears the flag; no thread is joined and no route is removed.
void CRouteTables::Stop() { m_running = 0; }

void CRouteTables::WaitStop()
{
    MyClear();
    JoinRoutingThread();
}

void CRouteTables::MyClear()
{
    // Deleting the commands removes only the default route's bypass host routes from the host;
    // each command's own route stays in place.
    m_running = 0;
    for (auto& route : m_routeTable)
        delete route.second;
    m_routeTable.clear();
}

void CRouteTables::JoinRoutingThread()
{
    // Only a thread that was spawned and not yet joined is joined, so repeated calls from
    // EnableRoutingTables, WaitStop and the destructor do nothing.
    if (!m_threadPending)
        return;
    ACE_Thread_Manager::instance()->join(m_threadID);
    m_threadPending = false;
}
