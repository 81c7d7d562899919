// The peer table of one group: owns the group's StunNode records and finds them by user name
// (the map itself, iterated in name order) and by virtual IPv4 address (a second index). It
// sends nothing and takes no lock.
#ifndef STUNNODEMAP_H
#define STUNNODEMAP_H

#include "StunNode.h"

#include <map>
#include <string>

// Every call runs on the client's core thread or under the client lock. Not copyable: a
// table owns its nodes, so two tables may never hold the same ones.
class CStunNodeMap : public std::map<std::string, StunNode*> {
public:
    CStunNodeMap();
    CStunNodeMap(const CStunNodeMap&) = delete;
    CStunNodeMap& operator=(const CStunNodeMap&) = delete;
    // Deletes every node.
    virtual ~CStunNodeMap();

    // Takes ownership of a new node and stores it under its name (and its virtual IP when
    // that is not empty), deleting an older node of the same name. Returns the node, or null
    // for a null or nameless node (the caller keeps it). Handing in the node already stored
    // under its name changes nothing.
    StunNode* AddUsr(StunNode* node);
    StunNode* findUsrName(std::string name);
    // Null for "" and for an address not in the index.
    StunNode* findIP(std::string ip);
    // Removes the node from both keys and deletes it; null is ignored. When another node
    // announces the same virtual IP, the index then names that one.
    void eraseNode(StunNode* node);
    // Erases the entry at `it` (deleting its node, if any); `it` is invalid afterwards, so
    // callers that walk the table advance before erasing.
    void eraseNodeIter(iterator it);

private:
    // Removes node's IP index entry when it names this node, and points the address at
    // another holder of it, if there is one.
    void unindex(StunNode* node);

    std::map<std::string, StunNode*> m_ipIndex;
    // Kept only for the destructor's diagnostic line.
    char ExternUp[16];
    char LocalUP[16];
    char HeartBeat[16];

    static unsigned char m_logID;
};

#endif
