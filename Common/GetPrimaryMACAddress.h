// The machine's identity: the permanent MAC address of its primary built-in Ethernet
// interface (wired, else wireless; a USB adapter only when there is none), and the
// identity text built from it. Linux reads the devices of /sys/class/net; the root is a
// parameter so that tests can hand in a tree of their own.
#ifndef GETPRIMARYMACADDRESS_H
#define GETPRIMARYMACADDRESS_H

#include <string>
#include <vector>

// The devices folder of the running system.
extern const char kSysClassNet[];

// The result of GetMACAddress when no address was found (an empty iterator or a buffer
// of fewer than 6 bytes).
const int kMACAddressNotFound = 5;

// The matching interfaces, found by FindEthernetInterfaces: the primary one or none.
struct EthernetInterfaceIterator {
    std::string sysfsRoot;
    std::vector<std::string> interfaces;
};

// Finds the primary built-in Ethernet interface below `sysfsRoot`: of the Ethernet devices
// with a bus device behind them (so no loopback, veth, bridge, tun/tap, bond or other
// virtual device) a built-in wired one, else a built-in wireless one, else a wired one on
// the USB bus, else a wireless one on it; within a kind the one with the lowest interface
// index, the first the kernel registered. 0 on success, also when there is none;
// errno when the folder cannot be read.
int FindEthernetInterfaces(EthernetInterfaceIterator* matching, const char* sysfsRoot = kSysClassNet);

// Writes the 6-byte address of the interfaces in `matching` into `mac` (zeroed first):
// the permanent address the driver reports, else the current one. 0 when an interface
// was there (its address may be unknown: six zero bytes), kMACAddressNotFound when the
// iterator is empty or `size` is below 6, errno when the interface went away.
int GetMACAddress(const EthernetInterfaceIterator& matching, unsigned char* mac, unsigned char size);

// Sets `identity` to a blank and the six address bytes as upper-case hexadecimal pairs
// joined by colons (" 00:1A:2B:3C:4D:5E"), or to "" when there is no address. Failures
// are printed; the result is always 0.
int getSystemIdentityString(std::string& identity, const char* sysfsRoot = kSysClassNet);

#endif
