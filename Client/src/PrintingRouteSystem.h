// The routing-table backend of this client: it prints what it would do and changes no
// route of the host; its interface queries give fixed answers.
#ifndef PRINTINGROUTESYSTEM_H
#define PRINTINGROUTESYSTEM_H

#include "IRouteSystem.h"

class PrintingRouteSystem : public IRouteSystem {
public:
    // The process-wide instance; it holds no state, so any thread may use it.
    static PrintingRouteSystem& instance();

    // Prints "Get routing entry: dst(mask)" and returns -1: no route can be read.
    int GetRoute(const std::string& destination, const std::string& netmask, std::string& gateway,
                 std::string& interfaceIndex) override;
    // Prints "Set routing entry: dst(mask) ==> gateway".
    void SetRoute(const std::string& destination, const std::string& netmask, const std::string& gateway,
                  const char* interfaceIndex) override;
    // Prints "Delete routing entry: dst(mask)".
    void DeleteRoute(const std::string& destination, const std::string& netmask) override;
    // None.
    std::vector<std::string> DnsServers() override;
    // "".
    std::string VirtualNicIndex() override;
    // 1.
    int VirtualNicHasAddress() override;
};

#endif
