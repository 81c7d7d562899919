// The builder of data packets, the datagrams that carry Ethernet frames between peers. Both
// the message socket and the client's data plane build packets through it, so every
// enciphered packet carries the session's indicator bytes. It parses nothing.
#ifndef DATAPACKET_H
#define DATAPACKET_H

#include <string>

class CBiDirectionBuffer;
class CCryptogram;
class StunNode;

// A data packet, all text but the payload:
//   "STUN;000000000;D;" <sender user name> ";" <mark> ";" <plain length> ";" <payload> ";" NUL
// mark "P": the payload is the frame. mark "E": the payload is the session's two indicator
// bytes (first, then second) followed by the frame, enciphered together by the session
// (DES-CBC, zero-filled to a multiple of 8 bytes). The plain length is the frame's length
// before enciphering, in decimal.
class DataPacket {
public:
    // The direct-data prefix "STUN;000000000;D;" + userName + ";" (the client keeps one per
    // login).
    static std::string Prefix(const char* userName);

    // Turns the frame in the buffer into a data packet in place: the fields go into the
    // head-room, the closing ";" and NUL behind the data. With a session, the frame is
    // enciphered with it first (the caller decides that the session is to be used).
    // 0 when built. -1 when the session could not encipher (the frame is left as it was;
    // a frame meant to be enciphered is never sent plain) or the fields do not fit in the
    // head-room (only the payload is left): the caller drops the frame.
    static int Build(CBiDirectionBuffer& frame, const char* prefix, CCryptogram* session);

    // The message socket's form: the frame for peer, from userName. Enciphered when the
    // peer has a crypto session whose key is ready, else plain. -1 for a null or empty
    // userName (nothing done) and as Build.
    static int BuildForPeer(CBiDirectionBuffer& frame, const char* userName, StunNode* peer);
};

#endif
