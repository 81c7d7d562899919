// Fields that several of the client's peer-contact messages carry alike: the configured
// server as "address:port", the mapping-port field and the CryptParas of a request. Texts
// only, and the hand-over of a negotiated session to a member's node; nothing here sends.
#ifndef PEERMESSAGEFIELDS_H
#define PEERMESSAGEFIELDS_H

#include <string>
#include <vector>

class ACE_INET_Addr;
class CClientConfigFile;
class CCryptogram;
class StunNode;

class PeerMessageFields {
public:
    // The four texts of a crypto session: P, G, the own and the held peer public key, each
    // "" when absent (all "" for a null session).
    struct SessionTexts {
        std::string p, g, pub, peerPub;
        bool complete() const { return !p.empty() && !g.empty() && !pub.empty() && !peerPub.empty(); }
    };
    // Reads them one at a time and copies each at once: the session's getters share one text.
    static SessionTexts TextsOf(CCryptogram* session);

    // A LocalNICIPList: the member's LAN port, then each of its LAN addresses, each item
    // followed by ",". Without a first field (an empty or null list) there is no address;
    // the addresses are the texts as listed, "" included.
    struct LanList {
        unsigned short port = 0;
        std::vector<std::string> addresses;
    };
    static LanList ReadLanList(const char* text);

    // The configured server as "%s:%u", at most 29 characters (longer texts are cut).
    static std::string ConfiguredServer(const CClientConfigFile& cfg);
    // The "MappingPort" setting as "%d" when it is non-zero, else "".
    static std::string MappingPort(const CClientConfigFile& cfg);
    // "nocrypt" with encryption off; "encrypt" with it on; "encrypt:P:G:own:peer" for a given
    // session whose key is ready and whose four hex texts exist.
    static std::string RequestCryptParas(int encrypt, CCryptogram* session);
    // Takes session (null: nothing) and gives it to node in place of the node's own, which
    // is freed; without a node the session is freed, so none is ever left unowned.
    static void GiveSession(StunNode* node, CCryptogram* session);
    // Whether a datagram's source is the IPv4 endpoint ip:port, compared as values with ip
    // read the way the socket reads it to send (false for a text that is no address).
    static bool SourceIs(const ACE_INET_Addr& from, const char* ip, unsigned short port);
    // The same for the address alone, whatever the port.
    static bool HostIs(const ACE_INET_Addr& from, const char* ip);
    // The same for an endpoint text "address:port" (false unless both parts are given).
    static bool SourceIsEndpoint(const ACE_INET_Addr& from, const std::string& endpoint);
};

#endif
