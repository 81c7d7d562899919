// The client's message dispatcher: takes every text message body the message socket
// accepts, finds its handler by name in a fixed 100-slot table, checks the fields the
// handler needs and calls the client operation that does the work. It decides nothing
// about the login or the peers itself.
#ifndef STUNCLIENTMSGHANDLER_H
#define STUNCLIENTMSGHANDLER_H

#include "MessageHandler.h"

class CStunClient;
class MessageParser;

// Slot of a message name in the dispatch table, 0 to 99: names of 4 or fewer characters
// (and null) give 99; 5 or 6 characters sum the bytes from position 4; 7 or more add the
// byte at position 3 to the sum of the last 6 bytes; the sum is taken modulo 100.
int hashFunc(const char* name);

class StunClientMsgHandler : public MessageHandler {
public:
    typedef void (StunClientMsgHandler::*MsgHandleFunc)(MessageParser* parser);

    // What a handler needs of its fields, field i being bit i-1 of each mask: read `count`
    // fields; those in `nonEmpty` must be non-empty, those in `present` must be there (an
    // empty one will do); those in `lower` are lower-cased in place after the checks.
    struct FieldRule {
        int count;
        unsigned nonEmpty;
        unsigned present;
        unsigned lower;
    };

    // One row of the dispatch table. `serverOnly` rows are acted on only when the datagram
    // came from the configured server's address and port: nobody else may change the login.
    struct MsgHandleRow {
        const char* name;
        MsgHandleFunc func;
        FieldRule rule;
        bool serverOnly;
    };

    // The rows in table order, ended by a row whose name is null.
    static const MsgHandleRow msgHandleFuncs[];

    // client is not owned; it may be null (every message is then dropped after parsing).
    explicit StunClientMsgHandler(CStunClient* client);
    ~StunClientMsgHandler() override;

    // A received body: NUL-terminated, len counting the NUL; the handler cuts and
    // lower-cases fields in place. Runs on the core thread under the client lock; field
    // pointers handed on are valid only during the call.
    void process_pkt(char* body, int len) override;

    // The row in slot i (0-99), null when none.
    const MsgHandleRow* slot(int i) const { return i >= 0 && i < 100 ? m_table[i] : nullptr; }

    // Reads rule.count fields into fields[0..count-1] (null when missing), applies the
    // checks and the lower-casing. Returns 1 when every check passed, else 0 (the fields are
    // then left as read).
    static int ReadFields(MessageParser* parser, const FieldRule& rule, char* fields[]);

    // The introducer and relay roles' handlers. No row of the table names them, so no
    // received message reaches them; whoever plays those roles calls them with a parser
    // whose name has been read. DataMsg_func, both IntroduceReq handlers and ContactAck_func
    // read their fields and then the raw rest of the body, check them as their comments in
    // the source say, and silently drop a body that fails. The three relay handlers
    // (RelayRequest_func, RelayRequestAck_func, FwdData_func) read their fields and leave
    // them; they take no rest. Core thread, under the client lock, like the table's
    // handlers.
    void DataMsg_func(MessageParser* parser);
    void IntroduceReqByIP_func(MessageParser* parser);
    void IntroduceReqByName_func(MessageParser* parser);
    void ContactAck_func(MessageParser* parser);
    void RelayRequest_func(MessageParser* parser);
    void RelayRequestAck_func(MessageParser* parser);
    void FwdData_func(MessageParser* parser);

private:
    bool fromOwnServer() const;
    CStunClient* client() const;
    // Reads the fields and checks them, without lower-casing; 1 when every check passed.
    static int CheckFields(MessageParser* parser, const FieldRule& rule, char* fields[]);
    static void LowerFields(const FieldRule& rule, char* fields[]);
    // CheckFields, then the raw rest of the body from there and its length, counting the
    // closing ";" and NUL. At the end of the body the rest is "" (the final NUL) with
    // length 1; it is null only without a parser or with a refused body. A rest shorter
    // than minRestLen (0: any, even the empty one) fails. Lower-cases the fields when
    // everything passed; 1 then.
    static int ReadFieldsAndRest(MessageParser* parser, const FieldRule& rule, int minRestLen, char* fields[],
                                 char** rest, int* restLen);
    // Both introduction requests: by name (byName 1) or by virtual IP (0).
    void IntroduceReq(MessageParser* parser, int byName);
    // Reads count fields and leaves them: the relay role's messages have no effect here.
    static void ReadAndLeave(MessageParser* parser, int count);

    void AuthResultFunc(MessageParser* parser);
    void ServerQuitFunc(MessageParser* parser);
    void IntroduceNakFunc(MessageParser* parser);
    void IntroduceAckFunc(MessageParser* parser);
    void ContactReqFunc(MessageParser* parser);
    void HelloFunc(MessageParser* parser);
    void UserQuit_func(MessageParser* parser);
    void CryptPara_func(MessageParser* parser);
    void ServerHearBeat_func(MessageParser* parser);
    void ServerKickMeOut_func(MessageParser* parser);
    void NetRTTTestAck_func(MessageParser* parser);
    void PathTest_func(MessageParser* parser);
    void PathTestAck_func(MessageParser* parser);
    void UpdateYourIPPort_func(MessageParser* parser);
    void RequestPeerInfoByName_func(MessageParser* parser);
    void RequestPeerInfoByNameAck_func(MessageParser* parser);
    void TM_KickOffYou_func(MessageParser* parser);

    const MsgHandleRow* m_table[100];
    const MsgHandleRow* m_current;  // the row being handled
    static unsigned char m_logID;
};

#endif
