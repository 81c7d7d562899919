// The routing-table control: the calls the client object makes, doing no route work yet.
#include "CRouteCommand.h"

CRouteTables::CRouteTables() : m_running(0) {}
CRouteTables::~CRouteTables() {}
void CRouteTables::CheckAndSetRoutingTable() {}
void CRouteTables::DelGataWay(const char*) {}
void CRouteTables::ExternalAddressOfSomeOneChange(std::string, std::string) {}
void CRouteTables::Stop() { m_running = 0; }
void CRouteTables::WaitStop() {}
void CRouteTables::EnableRoutingTables(CStunClient*, const char*, const char*, const char*, const char*,
                                       const char*, const char*)
{
}

std::string CRouteCommand::VirtualNICID = "Morva";
