// Default gateway MAC for the login message; see GatewayMAC.h.
#include "GatewayMAC.h"

#include "IPv4Text.h"
#include "gateway_linux.h"

#include <unistd.h>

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
    std::string gw = linux_default_gateway(routeFile ? routeFile : GATEWAY_LINUX_ROUTE_FILE);
    std::string mac;
    if (IsDottedQuad(gw.c_str())) {
        const char* arp = arpFile ? arpFile : GATEWAY_LINUX_ARP_FILE;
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
