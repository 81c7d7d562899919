// The receiving end of the data plane without the device: decides what becomes of a data
// packet from a peer or a server, updates the sender's node, and hands back the frame to
// write. CStunClient::RecvData is this plus the device write.
#ifndef DATAPACKETRECEIVER_H
#define DATAPACKETRECEIVER_H

class ACE_INET_Addr;
class CBiDirectionBuffer;
class CStunClient;

class DataPacketReceiver {
public:
    // Takes packet (its begin index past the 17-byte header). Returns the frame to write to
    // the device (the same buffer, now holding only the frame), or null when the packet
    // was dropped and freed. relayed: the packet came through another member, so from is
    // that member's address and teaches the sender's node nothing (as one from the own
    // server). Core thread, client lock held.
    static CBiDirectionBuffer* Accept(CStunClient& client, CBiDirectionBuffer* packet, ACE_INET_Addr& from,
                                      bool relayed = false);
};

#endif
