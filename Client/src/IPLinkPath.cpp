// The passive path and link tables of the path test.
#include "IPLinkPath.h"

#include "CSystemClock.h"

CIPLinkMaps* IPLinkMaps = nullptr;

// Both times start at construction; rtt 0xffff with answered 0 is the state of a probe that has no
// reply recorded.
CIPLink::CIPLink()
    : sendTime(CSystemClock::now()), recvTime(sendTime), rtt(0xffff), answered(0)
{
}

// lastTime starts at the zero time value, while createTime holds the construction time.
CIPLinkMap::CIPLinkMap()
    : lastTime(ACE_Time_Value::zero), createTime(CSystemClock::now()), mark(0), avgRTT(0)
{
}

CIPLinkMap::~CIPLinkMap()
{
    MyClear();
}

void CIPLinkMap::MyClear()
{
    for (std::map<std::string, CIPLink*>::iterator it = links.begin(); it != links.end(); ++it)
        delete it->second;
    links.clear();
}

// The first test cycle is set to start 15 seconds after the record is made, and pathID starts as
// the direct path "0".
CIPPaths::CIPPaths(bool peerServerPath)
    : pathID("0"),
      lastProbeTime(ACE_Time_Value::zero),
      cycleStartTime(CSystemClock::now() + ACE_Time_Value(15)),
      PathTestCounter(0)
{
    linkMaps["0"] = new CIPLinkMap();
    linkMaps["1"] = new CIPLinkMap();
    // Key "2" is always present, so GetLinkMap("2") finds it but returns null for a record made
    // without the peer-server path; callers must check for null.
    linkMaps["2"] = peerServerPath ? new CIPLinkMap() : nullptr;
}

CIPPaths::~CIPPaths()
{
    // The null entry that key "2" may hold is harmless here, since deleting null does nothing.
    for (std::map<std::string, CIPLinkMap*>::iterator it = linkMaps.begin(); it != linkMaps.end();
         ++it)
        delete it->second;
    linkMaps.clear();
}

CIPLinkMap* CIPPaths::GetLinkMap(const char* id)
{
    if (!id || !*id)
        return nullptr;
    std::map<std::string, CIPLinkMap*>::iterator it = linkMaps.find(id);
    return it == linkMaps.end() ? nullptr : it->second;
}

CUsrPathsMap::CUsrPathsMap() {}

CUsrPathsMap::~CUsrPathsMap()
{
    MyClear();
}

void CUsrPathsMap::AddPathMap(const std::string& user, bool peerServerPath)
{
    std::map<std::string, CIPPaths*>::iterator it = paths.find(user);
    // The earlier record and its probes are freed before operator[] reuses the key for the new
    // record, so nothing it owned leaks.
    if (it != paths.end() && it->second) {
        delete it->second;
        it->second = nullptr;
    }
    paths[user] = new CIPPaths(peerServerPath);
}

CIPPaths* CUsrPathsMap::GetPathMap(const std::string& user)
{
    std::map<std::string, CIPPaths*>::iterator it = paths.find(user);
    return it == paths.end() ? nullptr : it->second;
}

void CUsrPathsMap::DelPathMap(const char* user)
{
    if (!user || !*user)
        return;
    std::map<std::string, CIPPaths*>::iterator it = paths.find(user);
    if (it == paths.end())
        return;
    delete it->second;
    paths.erase(it);
}

void CUsrPathsMap::MyClear()
{
    for (std::map<std::string, CIPPaths*>::iterator it = paths.begin(); it != paths.end();) {
        delete it->second;
        // erase returns the following iterator, which keeps the loop valid while entries are
        // removed.
        it = paths.erase(it);
    }
}

CRegSrvInfo::CRegSrvInfo() : port(0) {}
