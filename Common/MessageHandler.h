// The interface through which the message socket hands received message bodies to its owner
// and reports acknowledgements. It decodes nothing itself.
#ifndef MESSAGEHANDLER_H
#define MESSAGEHANDLER_H

class ACE_INET_Addr;
class CMessageSockOwner;

class MessageHandler {
public:
    MessageHandler() : m_pClient(nullptr) {}
    virtual ~MessageHandler() {}

    // One received message body: the bytes behind the 17-byte packet header, ending with
    // ";" and NUL; len counts that NUL. The buffer stays the socket's and is valid only
    // during the call; the handler may write into it (parsing is done in place). The
    // datagram's source is CMessageSock::m_srcAddr. Core thread, client lock held.
    virtual void process_pkt(char* body, int len) = 0;

    // Told after each received acknowledgement, whether or not it matched a queued message.
    virtual void RcvdAckPostProcess(ACE_INET_Addr& from, int seq)
    {
        (void)from;
        (void)seq;
    }

    // The client this handler serves, not owned; null until the client's handler sets it.
    // The socket reaches the owner's data receiver and virtual subnet through it.
    CMessageSockOwner* m_pClient;
};

#endif
