// TUN/TAP clone device and ioctl configuration of a Linux TAP interface; see tap_linux.h.
#include "tap_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds the message as what, a space, object, ": " and the text of the current errno. Callers
// must therefore have errno set to the failure they report before calling.
void setError(std::string* err, const std::string& what, const char* object)
{
    if (err)
        *err = what + " " + object + ": " + strerror(errno);
}

// Fills ifr's name; false (errno EINVAL) when the name does not fit.
bool setName(struct ifreq& ifr, const char* ifname)
{
    // Zeroing clears whatever an earlier ioctl left in the union, and the length check below
    // leaves at least one zero byte as the name's terminator. For example, a 15-character name
    // fits when IFNAMSIZ is 16.
    memset(&ifr, 0, sizeof ifr);
    if (!ifname || !*ifname || strlen(ifname) >= IFNAMSIZ) {
        errno = EINVAL;
        return false;
    }
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    return true;
}

// Writes a whole sockaddr_in over the ifreq's sockaddr member. Only text that inet_pton accepts in
// full as IPv4 passes, so "10.0.0" fails with EINVAL.
bool setInetAddr(struct sockaddr* sa, const char* text)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &sin.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    memcpy(sa, &sin, sizeof sin);
    return true;
}

}  // namespace

int tap_linux_open(const char* device, const char* ifname, std::string* err)
{
    struct ifreq ifr;
    if (!setName(ifr, ifname)) {
        setError(err, "interface name", ifname ? ifname : "(null)");
        return -1;
    }
    // The name is checked first, so a bad name never opens the clone device.
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        setError(err, "open", device);
        return -1;
    }
    // The request still carries the name that setName copied in. Only the flags are added before
    // TUNSETIFF.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // close may overwrite errno, and setError must report the TUNSETIFF failure, so errno is
        // saved and put back around close.
        int saved = errno;
        close(fd);
        errno = saved;
        setError(err, "TUNSETIFF", ifname);
        return -1;
    }
    return fd;
}

int tap_linux_configure(const char* ifname, const unsigned char mac[6], int mtu,
                        const char* ip, const char* netmask, std::string* err)
{
    // The datagram socket is only a handle for the interface ioctls. Nothing is sent on it.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        setError(err, "socket for", ifname);
        return -1;
    }
    struct ifreq ifr;
    const char* step = "";
    bool ok = false;
    do {
        // The link-layer address and MTU go first, while the interface is still down.
        step = "SIOCSIFHWADDR";
        // A name that does not fit stops the sequence before any ioctl. The same name is reused by
        // every later step, so those steps no longer check it.
        if (!setName(ifr, ifname))
            break;
        ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
        if (ioctl(sock, SIOCSIFHWADDR, &ifr) < 0)
            break;

        step = "SIOCSIFMTU";
        // The request is refilled before each step, so no field from the previous call leaks into
        // the next one.
        setName(ifr, ifname);
        ifr.ifr_mtu = mtu;
        if (ioctl(sock, SIOCSIFMTU, &ifr) < 0)
            break;

        step = "SIOCSIFADDR";
        setName(ifr, ifname);
        // An IPv4 text that does not parse stops the sequence here with errno EINVAL, before the
        // ioctl is made.
        if (!setInetAddr(&ifr.ifr_addr, ip) || ioctl(sock, SIOCSIFADDR, &ifr) < 0)
            break;

        step = "SIOCSIFNETMASK";
        setName(ifr, ifname);
        if (!setInetAddr(&ifr.ifr_netmask, netmask) || ioctl(sock, SIOCSIFNETMASK, &ifr) < 0)
            break;

        step = "SIOCGIFFLAGS";
        // The current flags are read first so that OR-ing in IFF_UP and IFF_RUNNING keeps every
        // flag already set.
        setName(ifr, ifname);
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
            break;
        step = "SIOCSIFFLAGS";
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0)
            break;
        ok = true;
    } while (false);

    if (!ok)
        setError(err, step, ifname);
    // close may change errno, and callers read errno after a -1 result, so errno is saved around
    // it.
    int saved = errno;
    close(sock);
    errno = saved;
    return ok ? 0 : -1;
}
