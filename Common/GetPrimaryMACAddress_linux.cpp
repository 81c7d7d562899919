// Linux stand-in for reading the primary Ethernet interface's MAC address from the
// platform's device registry: the devices come from sysfs, the permanent address from the
// driver (ethtool ioctl). It lives beside the client settings, which need the identity.
#include "GetPrimaryMACAddress.h"

#include "Util.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>

const char kSysClassNet[] = "/sys/class/net";

namespace {

// ARPHRD_ETHER, the "type" of every Ethernet-framed device (wired, wireless or virtual).
const long kTypeEthernet = 1;
// The largest link-layer address the kernel reports (its MAX_ADDR_LEN).
const unsigned kMaxAddrLen = 32;

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The first line of a small sysfs attribute file; false when it cannot be read.
bool readAttribute(const std::string& path, std::string& value)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, value);
    return !in.bad();
}

long readNumber(const std::string& path, long otherwise)
{
    std::string text;
    if (!readAttribute(path, text) || text.empty())
        return otherwise;
    return ParseLeadingLong(text.c_str());
}

// What an interface is to the machine identity, best first.
enum InterfaceKind { kWired, kWireless, kUsbWired, kUsbWireless, kNoCandidate };

// Whether the interface's device sits on the USB bus: its "subsystem" link points at the
// bus's folder, which is named "usb" (a USB network interface's device is the USB
// interface node, so the link is that of the usb bus).
bool onUsb(const std::string& dir)
{
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/device/subsystem").c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
        return false;
    std::string bus(target, static_cast<size_t>(n));
    return bus.substr(bus.find_last_of('/') + 1) == "usb";
}

// An Ethernet-typed device on a bus is a candidate: loopback, veth, bridges, taps, bonds
// and a container's interfaces have no "device" behind them. Wireless devices are
// Ethernet-typed too and are told apart by their radio. A USB adapter comes and goes, so
// it ranks after every built-in device: a laptop with only a radio built in keeps its
// identity while a USB Ethernet adapter is plugged in.
InterfaceKind kindOf(const std::string& dir)
{
    static const InterfaceKind kKinds[2][2] = {{kWired, kWireless}, {kUsbWired, kUsbWireless}};
    if (readNumber(dir + "/type", -1) != kTypeEthernet || !exists(dir + "/device"))
        return kNoCandidate;
    bool wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
    return kKinds[onUsb(dir)][wireless];
}

bool parseMAC(const std::string& text, unsigned char mac[6])
{
    unsigned int b[6];
    char tail;
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<unsigned char>(b[i]);
    return true;
}

bool allZero(const unsigned char mac[6])
{
    for (int i = 0; i < 6; ++i)
        if (mac[i] != 0)
            return false;
    return true;
}

// The burned-in address the driver keeps, which stays the same when the current address
// is changed. Asked only when the kernel's device of that name is the one the tree
// describes (same interface index), so a tree of a test never reaches a real device.
bool readPermanentMAC(const std::string& name, long treeIndex, unsigned char mac[6])
{
    if (name.size() >= IFNAMSIZ || treeIndex <= 0 || static_cast<long>(if_nametoindex(name.c_str())) != treeIndex)
        return false;
    alignas(ethtool_perm_addr) unsigned char request[sizeof(ethtool_perm_addr) + kMaxAddrLen] = {};
    ethtool_perm_addr* perm = reinterpret_cast<ethtool_perm_addr*>(request);
    perm->cmd = ETHTOOL_GPERMADDR;
    perm->size = kMaxAddrLen;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(request);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && perm->size == 6;
    close(fd);
    if (!ok)
        return false;
    memcpy(mac, request + sizeof(ethtool_perm_addr), 6);
    return !allZero(mac);
}

} // namespace

int FindEthernetInterfaces(EthernetInterfaceIterator* matching, const char* sysfsRoot)
{
    matching->sysfsRoot = sysfsRoot != nullptr ? sysfsRoot : kSysClassNet;
    matching->interfaces.clear();
    DIR* dir = opendir(matching->sysfsRoot.c_str());
    if (dir == nullptr) {
        int err = errno;
        fprintf(stderr, "opendir %s: %s\n", matching->sysfsRoot.c_str(), strerror(err));
        return err != 0 ? err : EIO;
    }
    // A wired interface before a wireless one (a laptop without a wired port still has
    // its built-in radio), both before a USB one; within a kind the first the kernel
    // registered; the name only decides between equal indexes, so the choice never
    // depends on the folder's order.
    std::string best;
    InterfaceKind bestKind = kNoCandidate;
    long bestIndex = LONG_MAX;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = matching->sysfsRoot + "/" + name;
        InterfaceKind kind = kindOf(path);
        if (kind == kNoCandidate)
            continue;
        long index = readNumber(path + "/ifindex", LONG_MAX);
        if (std::tie(kind, index, name) < std::tie(bestKind, bestIndex, best)) {
            best = name;
            bestKind = kind;
            bestIndex = index;
        }
    }
    closedir(dir);
    if (!best.empty())
        matching->interfaces.push_back(best);
    return 0;
}

int GetMACAddress(const EthernetInterfaceIterator& matching, unsigned char* mac, unsigned char size)
{
    if (mac == nullptr || size < 6)
        return kMACAddressNotFound;
    memset(mac, 0, size);
    int result = kMACAddressNotFound;
    for (const std::string& name : matching.interfaces) {
        std::string dir = matching.sysfsRoot + "/" + name;
        if (!exists(dir + "/device")) {
            result = errno != 0 ? errno : ENOENT;
            fprintf(stderr, "%s/device: %s\n", dir.c_str(), strerror(result));
            continue;
        }
        result = 0;
        unsigned char found[6] = {};
        std::string current;
        bool have = readPermanentMAC(name, readNumber(dir + "/ifindex", -1), found) ||
                    (readAttribute(dir + "/address", current) && parseMAC(current, found));
        if (have) {
            fprintf(stderr, "%s: MAC address %02x:%02x:%02x:%02x:%02x:%02x\n", name.c_str(), found[0], found[1],
                    found[2], found[3], found[4], found[5]);
            memcpy(mac, found, 6);
        }
    }
    return result;
}

int getSystemIdentityString(std::string& identity, const char* sysfsRoot)
{
    identity = "";
    EthernetInterfaceIterator matching;
    int rc = FindEthernetInterfaces(&matching, sysfsRoot);
    if (rc != 0) {
        fprintf(stderr, "FindEthernetInterfaces returned 0x%08x\n", static_cast<unsigned>(rc));
        return 0;
    }
    unsigned char mac[6];
    rc = GetMACAddress(matching, mac, sizeof mac);
    if (rc != 0) {
        fprintf(stderr, "GetMACAddress returned 0x%08x\n", static_cast<unsigned>(rc));
        return 0;
    }
    printf("This system's built-in MAC address is %02x:%02x:%02x:%02x:%02x:%02x.\n", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
    char text[19];
    snprintf(text, sizeof text, " %02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    identity += text;
    return 0;
}
