// The host's routing table as the routing-table control sees it: six operations, so that
// the control's counting and ordering rules stay apart from how a platform reads and
// changes routes. PrintingRouteSystem is the one backend built; it changes nothing.
#ifndef IROUTESYSTEM_H
#define IROUTESYSTEM_H

#include <string>
#include <vector>

class IRouteSystem {
public:
    virtual ~IRouteSystem() {}

    // The gateway and interface index the destination is routed through now. Called with
    // non-empty texts only; 0 when the route was read (outputs set), -1 when it was not.
    virtual int GetRoute(const std::string& destination, const std::string& netmask, std::string& gateway,
                         std::string& interfaceIndex) = 0;
    // Routes destination/netmask through gateway on the interface; texts non-empty.
    virtual void SetRoute(const std::string& destination, const std::string& netmask, const std::string& gateway,
                          const char* interfaceIndex) = 0;
    // Removes the route of destination/netmask; texts non-empty.
    virtual void DeleteRoute(const std::string& destination, const std::string& netmask) = 0;
    // The host's DNS server addresses, which must keep their way out past the tunnel.
    virtual std::vector<std::string> DnsServers() = 0;
    // The virtual interface's index in route commands; "" when it is not known.
    virtual std::string VirtualNicIndex() = 0;
    // 1 when the virtual interface has its address, else 0.
    virtual int VirtualNicHasAddress() = 0;
};

#endif
