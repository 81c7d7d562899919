// Default gateway MAC for the login message; see GatewayMAC.h.
#include "GatewayMAC.h"

#include "IPv4Text.h"
#include "gateway_linux.h"

#include <unistd.h>

#include <mutex>

namespace {

// The tables SetGatewayTables chose; built on first use, so that a setting made while the
// process starts up finds them.
struct GatewayTables {
    std::mutex lock;
    std::string route = GATEWAY_LINUX_ROUTE_FILE;
    std::string arp = GATEWAY_LINUX_ARP_FILE;
};

GatewayTables& gatewayTables()
{
    static GatewayTables tables;
    return tables;
}

}  // namespace

void SetGatewayTables(const char* routeFile, const char* arpFile)
{
    GatewayTables& t = gatewayTables();
    std::lock_guard<std::mutex> g(t.lock);
    t.route = routeFile ? routeFile : GATEWAY_LINUX_ROUTE_FILE;
    t.arp = arpFile ? arpFile : GATEWAY_LINUX_ARP_FILE;
}

std::string PackGatewayMAC(const char* macText)
{
    // 12 digits and the terminator.
    char field[13] = {0};
    int placed = 0;
    std::string text = macText ? macText : "";
    for (size_t i = text.size(); i > 0 && placed < 12; --i) {
        char c = text[i - 1];
        if (c == ':') {
            if (placed % 2 == 1)
                field[11 - placed++] = '0';
            continue;
        }
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        field[11 - placed++] = c;
    }
    if (placed < 12)
        field[0] = '0';
    return field;
}

std::string QueryDefaultGatewayMAC(const char* routeFile, const char* arpFile)
{
    std::string route, arpTable;
    {
        GatewayTables& t = gatewayTables();
        std::lock_guard<std::mutex> g(t.lock);
        route = routeFile ? routeFile : t.route;
        arpTable = arpFile ? arpFile : t.arp;
    }
    const char* arp = arpTable.c_str();
    std::string gw = linux_default_gateway(route.c_str());
    std::string mac;
    if (IsDottedQuad(gw.c_str())) {
        linux_prompt_neighbour(gw.c_str());
        mac = linux_neighbour_mac(gw.c_str(), arp);
        // Resolution normally takes one round trip on the LAN; give it a bounded while.
        for (int i = 0; i < 10 && mac.empty(); ++i) {
            usleep(50 * 1000);
            mac = linux_neighbour_mac(gw.c_str(), arp);
        }
    }
    return PackGatewayMAC(mac.c_str());
}
