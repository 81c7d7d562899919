// The passive path and link tables of the path test: per peer the candidate paths, per
// path the probes of the current cycle, per probe its times. They send nothing and take
// no lock; the path test that fills them lives with the client.
#ifndef IPLINKPATH_H
#define IPLINKPATH_H

#include <ace/Time_Value.h>

#include <map>
#include <string>

// Path ids from here up mark a "PathTest" that carries user data instead of a probe; such
// ids never appear in these tables.
#define PATH_ID_DATA_MIN 10

// One probe.
class CIPLink {
public:
    CIPLink();
    ACE_Time_Value sendTime;
    ACE_Time_Value recvTime;
    unsigned short rtt;  // milliseconds; 0xffff until answered
    std::string msgID;
    int answered;
};

// The probes of one path by message id, and the path's last average.
class CIPLinkMap {
public:
    CIPLinkMap();
    ~CIPLinkMap();
    CIPLinkMap(const CIPLinkMap&) = delete;
    CIPLinkMap& operator=(const CIPLinkMap&) = delete;
    // Frees every probe; the other members keep their values.
    void MyClear();

    std::map<std::string, CIPLink*> links;  // owned
    ACE_Time_Value lastTime;
    ACE_Time_Value createTime;
    unsigned char mark;
    unsigned short avgRTT;
};

// The candidate paths of one peer: "0" direct, "1" own server, "2" the peer's server
// (a null table when the peer is at the own server).
class CIPPaths {
public:
    explicit CIPPaths(bool peerServerPath);
    ~CIPPaths();
    CIPPaths(const CIPPaths&) = delete;
    CIPPaths& operator=(const CIPPaths&) = delete;
    // Null for a null, empty or unknown id.
    CIPLinkMap* GetLinkMap(const char* pathID);

    std::string pathID;
    ACE_Time_Value lastProbeTime;
    ACE_Time_Value cycleStartTime;
    unsigned char PathTestCounter;
    std::map<std::string, CIPLinkMap*> linkMaps;  // owned
};

// User name to that peer's path record.
class CUsrPathsMap {
public:
    CUsrPathsMap();
    ~CUsrPathsMap();
    CUsrPathsMap(const CUsrPathsMap&) = delete;
    CUsrPathsMap& operator=(const CUsrPathsMap&) = delete;
    // Gives the peer a fresh record, freeing an earlier one with its probes.
    void AddPathMap(const std::string& user, bool peerServerPath);
    CIPPaths* GetPathMap(const std::string& user);
    void DelPathMap(const char* user);
    void MyClear();

    std::map<std::string, CIPPaths*> paths;  // owned
};

// The server link test's table of server key to links; nothing creates one.
typedef std::map<std::string, CIPLinkMap*> CIPLinkMaps;
extern CIPLinkMaps* IPLinkMaps;

// The registration server the client is logged in at.
class CRegSrvInfo {
public:
    CRegSrvInfo();
    std::string address;
    unsigned short port;
    CIPLinkMap links;
    std::string id;
};

#endif
