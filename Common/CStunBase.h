// The base of the client object: it owns the settings, the timer queue, the event loop, the
// message handler and the message socket, keeps the group map (group name to peer table),
// ages the members' life values and runs the client's loop under its one lock. It knows
// nothing of logins or message contents; the client object adds those.
#ifndef CSTUNBASE_H
#define CSTUNBASE_H

#include "CMessageSockOwner.h"
#include "StdoutFlusher.h"
#include "StunNodeMap.h"

#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <map>
#include <string>

class CBiDirectionString;
class CConfigFile;
class CMessageSock;
class CTimerEventQueue;
class EventHandler;
class MessageHandler;

class CStunBase : public CMessageSockOwner {
public:
    typedef std::map<std::string, CStunNodeMap> GroupMap;

    // Takes ownership of the settings (null leaves the loop idling until stopped). The
    // client settings live a layer above this one, so the client builds them and hands them
    // in, keeping a typed pointer of its own to the same object. Creates the timer queue and arms the periodic
    // life-value check every getLifeValueCheckInterval() ms (nothing for an interval of 0 or
    // less). Handler, event loop and socket stay null until the subclass stores its own.
    explicit CStunBase(CConfigFile* settings);
    // Deletes, each when still set, the timer queue (pending timers never run), the socket,
    // the handler, the event loop and the settings; then the groups with their members.
    // Runs after the loop has ended.
    ~CStunBase() override;
    CStunBase(const CStunBase&) = delete;
    CStunBase& operator=(const CStunBase&) = delete;

    CConfigFile* GetConfigFile() const { return m_pConfigFile; }

    // Runs passes until the stop flag is set, on the calling thread (the front end's worker
    // or main thread), and flushes standard output before it returns. Called without the
    // client lock.
    void run();
    // One pass: redundant data copies; for about 100 ms, due timers (under the lock) and
    // descriptor waits (the event loop takes the lock for its callbacks); reliable
    // retransmissions; then otherActions, whose non-zero result sets the stop flag. The
    // lock is never held while waiting. Standard output is flushed every 100 ms or so, so a
    // block-buffered console shows each line within 200 ms.
    void run_event_once();
    // Sets the stop flag: no lock, no wait. Safe from any thread and from a signal handler.
    // run() returns after the current wait and the rest of that pass.
    void stop();
    bool isStopped() const { return m_bStop.load() != 0; }

    // Called once per pass under the lock; non-zero stops the loop. 0 here.
    virtual int otherActions();
    // Sends message to the member's public endpoint (30 tries, no delivery object) when both
    // names are given, the socket exists and the member is known; the fifth argument is
    // ignored. The socket's result, or -1. Under the lock.
    virtual int SendMessageToUser(CBiDirectionString& message, char type, const char* group,
                                  const char* user, const char* unused);
    // Nothing here.
    virtual void updateMsgIDMap();
    // Prints that a reliable message to peer ran out of sends. Under the lock.
    virtual void SendReliableMsgFailed(ACE_INET_Addr& peer);

    // Group map. Null names are refused silently (0, null or nothing done). Under the lock.
    void create_group(const char* name);
    void delete_group(const char* name);
    int ExistGroup(const char* name);
    // 0 for a null text or an unknown group; the group's table goes to *table when given.
    // 1 when the group holds the user with a node, which goes to *node when given.
    int checkUserExist(const char* group, const char* user, StunNode** node, CStunNodeMap** table);
    int checkUserExist(std::string& group, std::string& user, StunNode** node, CStunNodeMap** table);
    StunNode* getStunNode(const char* group, const char* user);
    // 1 when the group has members, node is given and the address is in the group's virtual
    // IP index (the node goes to *node), else 0.
    int checkUserIPExist(const char* group, const char* virtualIP, StunNode** node);
    StunNode* getStunNodeByIP(const char* group, const char* virtualIP);
    // The user name of the member with that virtual address (valid while the member lives),
    // or null; null or empty texts give null.
    const char* getUserNameFromIntIP(const char* group, const char* virtualIP, StunNode** node);
    // Removes the user's entry from the group at `group` (its node is deleted); nothing for a
    // null user, the end position or an absent user.
    void delete_user(GroupMap::iterator group, const char* user);
    // Prints "KickOut [group : user]" and removes the member; nothing for null texts.
    void kickOut(const char* group, const char* user);
    // Removes, in every group, each member with that public address and port.
    void kickOut(const char* externalIP, unsigned short port);

    // Life values. Under the lock.
    void ReplenishLifeValue(StunNode& node);
    void ReplenishLifeValue(const char* group, const char* user);
    void ReplenishLifeValue(const char* externalIP, unsigned short port);
    // The periodic check (a timer callback; argument: the CStunBase). Each member in turn
    // loses the interval's whole seconds while its life is above 0, and is kicked out at the
    // first check that finds it at 0 or below.
    static void updateUserLifeValue(void* argument);

    // The counter as lower-case hex ("0", "1", ... "a"), then advances it. Under the lock.
    std::string getMsgID();
    // A send-failure dealer of the socket's form; argument: the CStunBase.
    static void msg_tx_error_dealer(void* argument, ACE_INET_Addr& peer);
    void SetDebugLevel(int);

protected:
    std::atomic<int> m_bStop;
    CConfigFile* m_pConfigFile;
    int m_msgID;
    MessageHandler* m_pMsgHandler;
    EventHandler* m_pEventHandler;
    CTimerEventQueue* m_pTimerQueue;
    CMessageSock* m_pMSGSock;
    GroupMap m_groupMap;
    // The client lock. Not recursive: nothing that runs under it may take it again.
    ACE_Thread_Mutex m_mutex;

private:
    // Used on the loop thread only.
    StdoutFlusher m_outputFlusher;
};

#endif
