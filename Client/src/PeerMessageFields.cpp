// The fields shared by the peer-contact messages; see PeerMessageFields.h.
#include "PeerMessageFields.h"

#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "DecimalField.h"
#include "MessageCodec.h"
#include "StunNode.h"

#include <cstdio>
#include <cstring>

PeerMessageFields::LanList PeerMessageFields::ReadLanList(const char* text)
{
    LanList list;
    if (text == nullptr || text[0] == '\0')
        return list;
    // The parser works on a writable copy that includes the terminating NUL, so the caller's text
    // is never changed.
    std::vector<char> copy(text, text + strlen(text) + 1);
    MessageParser parser(copy.data(), static_cast<int>(copy.size()), ',', ';');
    const char* first = parser.getHeader();
    if (first == nullptr || first[0] == '\0')
        return list;
    // The first field is the port, taken modulo 65536, so "70000" becomes 4464.
    list.port = DecimalFieldPort(first);
    for (const char* addr = parser.getPara(); addr != nullptr; addr = parser.getPara())
        list.addresses.emplace_back(addr);
    return list;
}

std::string PeerMessageFields::ConfiguredServer(const CClientConfigFile& cfg)
{
    // snprintf cuts the result to 29 characters plus the NUL, so a long address loses the end of
    // its port.
    char text[30];
    snprintf(text, sizeof text, "%s:%u", cfg.getServerAddr(), static_cast<unsigned>(cfg.getServerPort()));
    return text;
}

std::string PeerMessageFields::MappingPort(const CClientConfigFile& cfg)
{
    // Zero means no mapping port is configured, and the field is then sent empty.
    if (cfg.get_MappingPort() == 0)
        return "";
    return std::to_string(cfg.get_MappingPort());
}

PeerMessageFields::SessionTexts PeerMessageFields::TextsOf(CCryptogram* session)
{
    SessionTexts t;
    if (session == nullptr)
        return t;
    // Each getter may return null, which becomes "" so that no std::string is built from a null
    // pointer.
    const char* s = session->getHexP();
    t.p = s ? s : "";
    s = session->getHexG();
    t.g = s ? s : "";
    s = session->getHexPubkey();
    t.pub = s ? s : "";
    s = session->getPeerHexPubkey();
    t.peerPub = s ? s : "";
    return t;
}

std::string PeerMessageFields::RequestCryptParas(int encrypt, CCryptogram* session)
{
    if (encrypt == 0)
        return "nocrypt";
    std::string text = "encrypt";
    // With no session, or a key that is not ready, or any of the four texts missing, only the bare
    // "encrypt" goes out.
    if (session == nullptr || !session->m_bKeyReady)
        return text;
    const SessionTexts t = TextsOf(session);
    if (!t.complete())
        return text;
    // For example, P "17", G "5", own "AB" and peer "CD" give "encrypt:17:5:AB:CD".
    return text + ":" + t.p + ":" + t.g + ":" + t.pub + ":" + t.peerPub;
}

void PeerMessageFields::GiveSession(StunNode* node, CCryptogram* session)
{
    if (session == nullptr)
        return;
    if (node == nullptr) {
        delete session;
        return;
    }
    // Giving a node the session it already holds must not free it while it is still in use.
    if (node->pCryptogram != session)
        delete node->pCryptogram;
    node->pCryptogram = session;
}

bool PeerMessageFields::SourceIs(const ACE_INET_Addr& from, const char* ip, unsigned short port)
{
    ACE_INET_Addr a;
    // A text that fails to parse gives false; otherwise both the address and the port must equal
    // the source's.
    return ParseIPv4Endpoint(ip, port, a) == 0 && a.get_ip_address() == from.get_ip_address() &&
           a.get_port_number() == from.get_port_number();
}

bool PeerMessageFields::HostIs(const ACE_INET_Addr& from, const char* ip)
{
    ACE_INET_Addr a;
    // Port 0 is only a filler here, since only the addresses are compared.
    return ParseIPv4Endpoint(ip, 0, a) == 0 && a.get_ip_address() == from.get_ip_address();
}

bool PeerMessageFields::SourceIsEndpoint(const ACE_INET_Addr& from, const std::string& endpoint)
{
    MsgParse parts(endpoint.c_str(), ':', true);
    const char* addr = parts.getPara();
    const char* port = parts.getPara();
    if (addr == nullptr || addr[0] == '\0' || port == nullptr || port[0] == '\0')
        return false;
    const std::string a = addr;  // the parser's texts stay valid only until its next call
    return SourceIs(from, a.c_str(), DecimalFieldPort(port));
}
