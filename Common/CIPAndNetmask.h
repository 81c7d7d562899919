// An IPv4 address and netmask kept as the dotted texts they were given, with conversions to
// network-order values. It validates nothing on construction; isIPValid() tells.
#ifndef CIPANDNETMASK_H
#define CIPANDNETMASK_H

#include <string>

class CIPAndNetmask {
public:
    // Keeps both texts unchanged when both are non-null and non-empty; otherwise both are
    // "0.0.0.0" (one missing half discards the other).
    CIPAndNetmask(const char* ip, const char* netmask);
    CIPAndNetmask(const CIPAndNetmask&) = default;
    CIPAndNetmask& operator=(const CIPAndNetmask& other);

    // Valid while the object is unchanged.
    const char* getIPAddr() const { return m_strIP.c_str(); }
    const char* getNetMask() const { return m_strNetmask.c_str(); }
    // inet_addr of the texts: network byte order; all bits set when a text does not parse.
    unsigned int getIPAddr_U32() const;
    unsigned int getNetMask_U32() const;
    // 1 when both texts are equal byte for byte (two spellings of one address differ).
    int compare(const CIPAndNetmask& other) const;
    // 1 when the address text is a dotted IPv4 address; the netmask is not examined.
    int isIPValid() const;

private:
    std::string m_strIP;
    std::string m_strNetmask;
};

#endif
