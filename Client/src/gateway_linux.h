// Linux stand-in for the route, ping and arp commands that find the default gateway's
// link-layer address: reads the kernel's routing and neighbour tables from /proc and sends
// one datagram to prompt resolution. Nothing here runs a shell or another program.
#ifndef GATEWAY_LINUX_H
#define GATEWAY_LINUX_H

#include <string>

// The calling thread's own namespace tables.
#define GATEWAY_LINUX_ROUTE_FILE "/proc/thread-self/net/route"
#define GATEWAY_LINUX_ARP_FILE "/proc/thread-self/net/arp"

// Gateway of the first IPv4 default route (destination and mask 0, gateway flag set) as
// dotted text; "" when there is none or the file cannot be read.
std::string linux_default_gateway(const char* routeFile = GATEWAY_LINUX_ROUTE_FILE);

// Sends one empty UDP datagram to ip's discard port, so that the kernel resolves the
// neighbour if it does not know it yet. ip must be dotted text; errors are ignored.
void linux_prompt_neighbour(const char* ip);

// The link-layer address of ip in the neighbour table as the kernel writes it
// ("00:1b:2c:0d:4e:5f"); "" when ip has no complete entry.
std::string linux_neighbour_mac(const char* ip, const char* arpFile = GATEWAY_LINUX_ARP_FILE);

#endif
