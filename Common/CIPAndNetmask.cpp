// IPv4 address and netmask as dotted texts.
#include "CIPAndNetmask.h"

#include <ace/OS_NS_arpa_inet.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
const char kAnyAddress[] = "0.0.0.0";

bool present(const char* text) { return text != nullptr && *text != '\0'; }
}  // namespace

CIPAndNetmask::CIPAndNetmask(const char* ip, const char* netmask)
    : m_strIP(kAnyAddress), m_strNetmask(kAnyAddress)
{
    if (present(ip) && present(netmask)) {
        m_strIP = ip;
        m_strNetmask = netmask;
    }
}

CIPAndNetmask& CIPAndNetmask::operator=(const CIPAndNetmask& other)
{
    m_strIP = other.m_strIP;
    m_strNetmask = other.m_strNetmask;
    return *this;
}

unsigned int CIPAndNetmask::getIPAddr_U32() const
{
    // The cast is needed because inet_addr yields in_addr_t; the value stays in network byte
    // order, so it can be masked directly against another inet_addr result.
    return static_cast<unsigned int>(ACE_OS::inet_addr(m_strIP.c_str()));
}

unsigned int CIPAndNetmask::getNetMask_U32() const
{
    return static_cast<unsigned int>(ACE_OS::inet_addr(m_strNetmask.c_str()));
}

int CIPAndNetmask::compare(const CIPAndNetmask& other) const
{
    return (m_strIP == other.m_strIP && m_strNetmask == other.m_strNetmask) ? 1 : 0;
}

int CIPAndNetmask::isIPValid() const
{
    in_addr addr;
    // inet_pton accepts only the full four-part dotted form, so a text such as "10.1" fails here
    // even where inet_addr would convert it.
    return ACE_OS::inet_pton(AF_INET, m_strIP.c_str(), &addr) == 1 ? 1 : 0;
}
