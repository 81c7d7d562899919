// The printing routing-table backend; see PrintingRouteSystem.h.
#include "PrintingRouteSystem.h"

#include <cstdio>

// Function-local static: built on the first call, with initialization that C++11 makes
// thread-safe, and kept until the program exits.
PrintingRouteSystem& PrintingRouteSystem::instance()
{
    static PrintingRouteSystem system;
    return system;
}

int PrintingRouteSystem::GetRoute(const std::string& destination, const std::string& netmask, std::string&,
                                  std::string&)
{
    printf("Get routing entry: %s(%s)\n", destination.c_str(), netmask.c_str());
    // Returning -1 reports that no route was found; the gateway and interface output strings are
    // never written.
    return -1;
}

void PrintingRouteSystem::SetRoute(const std::string& destination, const std::string& netmask,
                                   const std::string& gateway, const char*)
{
    // The interface index argument is ignored; only destination, netmask and gateway reach the
    // printout.
    printf("Set routing entry: %s(%s) ==> %s\n", destination.c_str(), netmask.c_str(), gateway.c_str());
}

void PrintingRouteSystem::DeleteRoute(const std::string& destination, const std::string& netmask)
{
    printf("Delete routing entry: %s(%s)\n", destination.c_str(), netmask.c_str());
}

std::vector<std::string> PrintingRouteSystem::DnsServers() { return {}; }

std::string PrintingRouteSystem::VirtualNicIndex() { return ""; }

// Reports an address on the virtual NIC, although the NIC index above is "".
int PrintingRouteSystem::VirtualNicHasAddress() { return 1; }
