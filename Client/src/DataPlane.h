// The stateless rules of the data plane: the proxy ARP answer, the way out for a frame to a
// peer, the relay's sending-rate bucket, the reader of a received data packet and the
// "DataMsg" wrapper. They send nothing and keep nothing; the client object calls them on its
// core thread and acts on their results.
#ifndef DATAPLANE_H
#define DATAPLANE_H

#include <ace/Time_Value.h>

#include <cstdint>
#include <string>

class CARPPacketBuffer;
class CBiDirectionBuffer;
class CCryptogram;
class CPacketParser;
class StunNode;

// The values of the setting "ForceForward"; any other non-zero value acts as FORCE_FORWARD_ALL.
enum { FORCE_FORWARD_NONE = 0, FORCE_FORWARD_ALL = 1, FORCE_FORWARD_UNREACHED = 2 };

// Path ids as a node's pathID holds them ("" until the path tests chose one).
#define PATH_ID_DIRECT "0"
#define PATH_ID_MY_SERVER "1"
#define PATH_ID_PEER_SERVER "2"

// The frame that keeps the host's idea of the link alive; it is consumed, never sent.
#define HEARTBEAT_MARKER "VirtualNetWorkHeartBeat"
const int HEARTBEAT_MARKER_LEN = 23;

// The bucket of relayed bits never holds more than this.
const int RATE_BUFFER_CEILING = 40960;

// Where a frame for a peer goes.
enum FrameWay {
    WAY_DROP = 0,
    WAY_DIRECT = 1,       // to the node's public endpoint
    WAY_MY_SERVER = 2,    // relayed by the own registration server
    WAY_PEER_SERVER = 3   // relayed by the peer's registration server (node's peerServerAddr)
};

// What the frame path knows when it routes one frame.
struct RouteInput {
    int forceForward;           // the "ForceForward" setting
    int featureLevel;           // the server's feature level of this login
    const StunNode* node;       // the destination's node, or null
    bool classmate;             // false only when a member list exists and lacks the address
    const char* ownLineID;      // the own line identifier, "" or "0" when none
};

struct RouteDecision {
    FrameWay way;
    bool askIntroduction;       // ask the server to introduce the address
    bool forced;                // the relay goes through the forced form (it builds the packet)
};

class DataPlane {
public:
    // An address in network order as dotted text.
    static std::string DottedText(uint32_t ip);

    // The VirtualMAC of an address in network order: 00:00 and its four bytes.
    static void VirtualMAC(uint32_t ip, unsigned char mac[6]);

    // Answers the ARP request in parser for any address but ownIP (network order). -1 when
    // the frame is not an ARP request; 0 when it is, with *reply a new 42-byte reply (the
    // caller hands it to the device writer) or null when none is due: a request too short to
    // carry a target, or one for the own address.
    static int AnswerArpRequest(CPacketParser* parser, uint32_t ownIP, CARPPacketBuffer** reply);

    // True when the frame ends with the heartbeat marker (frames shorter than it never do).
    static bool IsHeartBeatMarker(const CBiDirectionBuffer& frame);

    // The way out for a frame to a virtual address of the own subnet, by the "ForceForward"
    // mode, the feature level, the node's status and path, and the line identifiers. Prints
    // the routing lines of the branch it takes.
    static RouteDecision DecideRoute(const RouteInput& in);

    // Whether a relay for node goes through the peer's server: its server is known and the
    // path to it was verified.
    static bool RelayViaPeerServer(const StunNode& node);

    // Whether two line identifiers are both given (neither "" nor "0") and differ.
    static bool LinesDiffer(const char* a, const char* b);

    // The bucket level after a relayed packet of len bytes, elapsed after the previous one,
    // at maxRate bits per millisecond with the bucket at rateBuffer: len x 8 - drain +
    // rateBuffer, where the drain is maxRate x elapsed milliseconds, capped at one hour's
    // drain (also for a clock that went backwards or a value no integer holds). *elapsedMs
    // gets the elapsed milliseconds when given.
    static long long SendingRateLevel(int maxRate, int rateBuffer, const ACE_Time_Value& elapsed,
                                      int len, float* elapsedMs);

    // The fields of a received data packet (the buffer's data start already past the
    // 17-byte header): sender ";" mark ";" plain length ";" payload ";" NUL.
    struct Received {
        std::string sender;
        std::string mark; // "P" plain, "E" enciphered; any other is taken as plain
        int plainLength;  // saturated decimal value of the length field
    };
    // Reads the three fields and leaves only the payload as the buffer's data. -1, buffer
    // left as it was or partly consumed, when the packet is empty, lacks one of the fields,
    // or does not end with the closing ";" and NUL behind its payload: the caller drops it.
    static int ReadDataPacket(CBiDirectionBuffer& packet, Received& out);

    // Deciphers the payload of an "E" packet in place with the sender's session and leaves
    // the frame: the indicator bytes are stripped and the zero fill cut at plainLength
    // (kept when plainLength lies outside the data). 0 when the frame is to be written;
    // -1 to drop silently (no ready session, a payload that is empty, not whole 8-byte
    // blocks or too long); -2 when the indicator bytes are wrong.
    static int OpenEnciphered(CBiDirectionBuffer& payload, CCryptogram* session, int plainLength);

    // Wraps a built data packet into the "DataMsg" body for a server: relayPrefix ("DataMsg;"
    // group ";" user ";"), the destination's address, ";", then the packet without its final
    // NUL. -1, packet unchanged, when the prefix does not fit in the head-room or the packet
    // does not end with a NUL.
    static int WrapRelay(CBiDirectionBuffer& packet, const char* relayPrefix, const std::string& dst);

    // The data packet a "DataMsg" carries, as a member that delivers it hands it on: data is
    // the body's unparsed rest, and dataLength counts two bytes past its content (the
    // body's closing ";" and NUL). Returns a new buffer (the caller owns it) holding the
    // content closed again with ";" and NUL, its data start past the 17-byte header, as the
    // receiving end takes a data packet; null when the content is shorter than the header.
    static CBiDirectionBuffer* UnwrapRelay(const char* data, int dataLength);

    // 1 for a private IPv4 address text (10/8, 172.16/12, 192.168/16, 169.254/16, and the
    // text "127.0.0.1"), else 0, also for null, "" and texts that are no address.
    static int IsPrivateIP(const char* ip);
};

#endif
