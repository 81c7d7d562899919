// Default gateway and neighbour look-up from /proc; see gateway_linux.h.
#include "gateway_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const unsigned int kRouteGatewayFlag = 0x2;  // RTF_GATEWAY
const unsigned int kArpCompleteFlag = 0x2;   // ATF_COM

// Calls take(line) for each line after the heading line of a /proc table until it returns
// true. False when the file cannot be read.
template <typename Take>
bool scanTable(const char* file, Take take)
{
    FILE* f = fopen(file, "r");
    if (!f)
        return false;
    char line[512];
    if (fgets(line, sizeof line, f))
        while (fgets(line, sizeof line, f) && !take(line)) {
        }
    fclose(f);
    return true;
}

}  // namespace

std::string linux_default_gateway(const char* routeFile)
{
    std::string result;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., addresses as 8 hex digits
    // of the address in memory order.
    scanTable(routeFile, [&result](const char* line) {
        char iface[64];
        unsigned int dest = 0, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        if (sscanf(line, "%63s %x %x %x %u %u %u %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            return false;
        if (dest != 0 || mask != 0 || !(flags & kRouteGatewayFlag) || gw == 0)
            return false;
        struct in_addr a;
        a.s_addr = gw;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &a, text, sizeof text))
            result = text;
        return true;
    });
    return result;
}

void linux_prompt_neighbour(const char* ip)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (!ip || inet_pton(AF_INET, ip, &to.sin_addr) != 1)
        return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    sendto(s, "", 0, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    close(s);
}

std::string linux_neighbour_mac(const char* ip, const char* arpFile)
{
    std::string result;
    if (!ip || !*ip)
        return result;
    // IP address, HW type, Flags, HW address, Mask, Device.
    scanTable(arpFile, [&result, ip](const char* line) {
        char addr[64], hw[64], mask[64], dev[64];
        unsigned int type = 0, flags = 0;
        if (sscanf(line, "%63s %x %x %63s %63s %63s", addr, &type, &flags, hw, mask, dev) != 6)
            return false;
        if (strcmp(addr, ip) != 0)
            return false;
        if (flags & kArpCompleteFlag)
            result = hw;
        return true;
    });
    return result;
}
