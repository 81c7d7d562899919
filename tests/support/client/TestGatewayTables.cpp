// Gateway tables of the client tests; see TestGatewayTables.h.
#include "TestGatewayTables.h"

#include "GatewayMAC.h"

#include <fstream>

void UseNoGatewayTables()
{
    SetGatewayTables("/dev/null", "/dev/null");
}

void UseLoopbackGatewayTables(const std::string& dir, const std::string& mac)
{
    // Laid out as the kernel writes them; addresses in memory order (0100007F is 127.0.0.1).
    std::ofstream(dir + "/route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    std::ofstream arp(dir + "/arp");
    arp << "IP address       HW type     Flags       HW address            Mask     Device\n";
    if (!mac.empty())
        arp << "127.0.0.1        0x1         0x2         " << mac << "     *        lo\n";
    SetGatewayTables((dir + "/route").c_str(), (dir + "/arp").c_str());
}

namespace {

// Before main: the client's own tables are in place from the first test on.
const struct InstallNoGatewayTables {
    InstallNoGatewayTables() { UseNoGatewayTables(); }
} installNoGatewayTables;

}  // namespace
