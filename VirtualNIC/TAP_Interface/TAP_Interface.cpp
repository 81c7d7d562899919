// The client's TAP device on Linux; see TAP_Interface.h.
#include "TAP_Interface.h"

#include "CIPAndNetmask.h"
#include "IPv4Text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

TAP_Interface::TAP_Interface(const char* device, const char* ifname)
    : m_fd(-1),
      m_device(device && *device ? device : TAP_LINUX_DEFAULT_DEVICE),
      m_ifname(ifname && *ifname ? ifname : TAP_LINUX_DEFAULT_IFNAME)
{
}

TAP_Interface::~TAP_Interface()
{
    if (m_fd != -1)
        close_tap();
    m_fd = -1;
}

int TAP_Interface::open_tap(CIPAndNetmask* addr)
{
    std::string err;
    m_fd = tap_linux_open(m_device.c_str(), m_ifname.c_str(), &err);
    if (m_fd == 0) {
        // Descriptor 0 counts as not open; do not keep an interface nobody can close.
        ::close(m_fd);
        m_fd = -1;
        errno = EBADF;
    }
    if (m_fd <= 0) {
        // A refused open is final: the device is never opened up to other local users.
        printf("Open %s error %s\n", m_device.c_str(), strerror(errno));
        if (!err.empty())
            fprintf(stderr, "%s\n", err.c_str());
        return -1;
    }
    printf("Tap device FD: %d", m_fd);
    if (!setup_tap_interface(addr))
        return -1;
    int flags = fcntl(m_fd, F_GETFL);
    fcntl(m_fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    return 0;
}

bool TAP_Interface::setup_tap_interface(CIPAndNetmask* addr)
{
    if (!addr)
        return false;
    const char* ip = addr->getIPAddr();
    const char* mask = addr->getNetMask();
    // Both texts come from the server: nothing but a dotted quad reaches the interface.
    if (!IsDottedQuad(ip) || !IsDottedQuad(mask)) {
        printf("Invalid virtual address %s netmask %s\n", ip ? ip : "", mask ? mask : "");
        return false;
    }
    unsigned int a = inet_addr(ip);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    const unsigned char mac[6] = {0x00, 0x00, b[0], b[1], b[2], b[3]};

    std::string err;
    if (tap_linux_configure(m_ifname.c_str(), mac, TAP_INTERFACE_MTU, ip, mask, &err) != 0) {
        printf("failure!");
        fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    printf("success!");
    return true;
}

int TAP_Interface::close_tap()
{
    if (m_fd != -1 && m_fd != 0)
        ::close(m_fd);
    m_fd = -1;
    return 0;
}

int TAP_Interface::read_tap(char* buf, int size)
{
    if (m_fd == -1 || m_fd == 0 || !buf)
        return 0;
    return static_cast<int>(::read(m_fd, buf, size));
}

int TAP_Interface::write_tap(char* data, int len)
{
    if (m_fd == -1 || m_fd == 0 || !data)
        return 0;
    return static_cast<int>(::write(m_fd, data, len));
}
