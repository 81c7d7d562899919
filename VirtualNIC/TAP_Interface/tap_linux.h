// Linux stand-in for the TAP driver and its privileged ifconfig: the TUN/TAP clone device
// and interface configuration through ioctl. No shell is involved anywhere.
#ifndef TAP_LINUX_H
#define TAP_LINUX_H

#include <string>

// Default clone device and interface name of the client's TAP interface.
#define TAP_LINUX_DEFAULT_DEVICE "/dev/net/tun"
#define TAP_LINUX_DEFAULT_IFNAME "tap1"

// Opens the clone device and attaches the descriptor to the Ethernet (IFF_TAP) interface
// ifname, frames without the packet-information prefix (IFF_NO_PI). The interface lives as
// long as the descriptor. Returns the descriptor, or -1 with errno set and, when err is
// given, a message naming the call that failed.
int tap_linux_open(const char* device, const char* ifname, std::string* err);

// Gives ifname the link-layer address mac, the MTU, the IPv4 address and netmask (dotted
// text, already checked by the caller) and brings it up. Needs CAP_NET_ADMIN in the
// interface's network namespace. Returns 0, or -1 with errno set and err naming the step.
int tap_linux_configure(const char* ifname, const unsigned char mac[6], int mtu,
                        const char* ip, const char* netmask, std::string* err);

#endif
