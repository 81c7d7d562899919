// The client's TAP device: owns the descriptor of the Linux TAP interface, configures it with
// the virtual address, and reads and writes whole Ethernet frames. It knows nothing of the
// client or the event loop (CTapEventHandler ties it to them).
#ifndef TAP_INTERFACE_H
#define TAP_INTERFACE_H

#include "tap_linux.h"

#include <string>

class CIPAndNetmask;

// Every host of the virtual LAN has the link-layer address 00:00 followed by the four bytes
// of its virtual IPv4 address in network order.
#define TAP_INTERFACE_MTU 1200

class TAP_Interface {
public:
    // device is the TUN/TAP clone device, ifname the interface to create; both come from the
    // settings (defaults "/dev/net/tun" and "tap1").
    explicit TAP_Interface(const char* device = TAP_LINUX_DEFAULT_DEVICE,
                           const char* ifname = TAP_LINUX_DEFAULT_IFNAME);
    ~TAP_Interface();
    TAP_Interface(const TAP_Interface&) = delete;
    TAP_Interface& operator=(const TAP_Interface&) = delete;

    // Opens the device, configures it from addr (setup_tap_interface) and makes the
    // descriptor non-blocking. 0 on success, -1 on failure; after a failed configuration the
    // descriptor stays open until close_tap.
    int open_tap(CIPAndNetmask* addr);

    // Address, netmask, link-layer address, MTU 1200 and up. Both texts must be dotted quads;
    // otherwise nothing is configured. True when every step succeeded.
    bool setup_tap_interface(CIPAndNetmask* addr);

    // Closes the descriptor unless it is -1 or 0; the descriptor becomes -1. Returns 0.
    int close_tap();

    // One frame each; 0 without a call when the descriptor is -1 or 0 or the pointer is null.
    int read_tap(char* buf, int size);
    int write_tap(char* data, int len);

    int get_handle() const { return m_fd; }
    const char* get_ifname() const { return m_ifname.c_str(); }

private:
    int m_fd;
    std::string m_device;
    std::string m_ifname;
};

#endif
