// What the message socket needs from the client that owns it: the virtual subnet that no
// message may be sent into, the receiver of data packets, and the few endpoints it treats
// apart. The client base implements it; the socket reaches it through its message handler.
#ifndef CMESSAGESOCKOWNER_H
#define CMESSAGESOCKOWNER_H

#include <vector>

class ACE_INET_Addr;
class CBiDirectionBuffer;
class CIPAndNetmask;

class CMessageSockOwner {
public:
    virtual ~CMessageSockOwner() {}

    // The client's virtual address and netmask: both "0.0.0.0" until a login set them. The
    // socket refuses to send to any address inside that subnet. Called on the core thread
    // under the client lock.
    virtual const CIPAndNetmask& getVirtualIPAndNetmask() const = 0;

    // A data packet ("D" datagram) received from `from`, its begin index already moved past
    // the 17-byte packet header. The callee owns `packet` and frees it with delete_self().
    // Called from the socket's receive callback on the core thread under the client lock.
    virtual void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr& from) = 0;

    // The destinations whose queued messages an acknowledgement from `from` may answer,
    // asked only when nothing with its number waits for `from` itself: a member behind a
    // fixed port mapping is sent to at the mapping but answers from where its NAT maps it
    // out. destinations comes in empty, which it stays unless the owner knows better; the
    // socket credits the acknowledgement to the one of them where its number waits. Core
    // thread, client lock held.
    virtual void AcknowledgedDestinations(const ACE_INET_Addr& from, std::vector<ACE_INET_Addr>& destinations)
    {
        (void)from;
        (void)destinations;
    }

    // The sender whose partial long messages are never evicted to make room for another
    // sender's (the client names its server): true with it in sender; false, the default,
    // when no one is spared. Asked when the partial messages of all senders go over their
    // bound. Core thread, client lock held.
    virtual bool SparedSliceSender(ACE_INET_Addr& sender) const
    {
        (void)sender;
        return false;
    }
};

#endif
