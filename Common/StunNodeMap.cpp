// The peer table; see StunNodeMap.h.
#include "StunNodeMap.h"

#include "PLShmLogManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

unsigned char CStunNodeMap::m_logID = 255;

namespace {
unsigned int shortAddress(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}
}  // namespace

CStunNodeMap::CStunNodeMap()
{
    memset(ExternUp, 0, sizeof ExternUp);
    memset(LocalUP, 0, sizeof LocalUP);
    memset(HeartBeat, 0, sizeof HeartBeat);
    // 255 means the "NodeMap" log has not been created yet, so only the first table built in the
    // process creates it and sets its level; later tables reuse the same id.
    if (m_logID == 255) {
        m_logID = IPLLOGManager::getInst()->createLog("NodeMap", 0);
        IPLLOGManager::getInst()->setLogLevel(m_logID, PLLOG_LEVEL_TRACE);
    }
}

CStunNodeMap::~CStunNodeMap()
{
    printf("~CStunNodeMap[%.8X] ExternUp[%.8X] LocalUP[%.8X] HeartBeat[%.8X].\n",
           shortAddress(this), shortAddress(ExternUp), shortAddress(LocalUP),
           shortAddress(HeartBeat));
    // The index is cleared before the nodes are deleted, so it never names a deleted node; each
    // slot is then nulled after its node is deleted.
    m_ipIndex.clear();
    for (auto& kv : *this) {
        delete kv.second;
        kv.second = nullptr;
    }
}

void CStunNodeMap::unindex(StunNode* node)
{
    if (node->internalIP.empty())
        return;
    auto at = m_ipIndex.find(node->internalIP);
    if (at == m_ipIndex.end() || at->second != node)
        return;
    m_ipIndex.erase(at);
    // The new holder is the first other node in name order with the same address; null slots and
    // the node being removed are skipped.
    for (auto& kv : *this) {
        if (kv.second != nullptr && kv.second != node && kv.second->internalIP == node->internalIP) {
            m_ipIndex[node->internalIP] = kv.second;
            break;
        }
    }
}

StunNode* CStunNodeMap::AddUsr(StunNode* node)
{
    if (node == nullptr || node->userName.empty())
        return nullptr;
    auto at = find(node->userName);
    // Handing in the stored node again must not delete it, or the table would keep a deleted
    // pointer.
    if (at != end() && at->second == node)
        return node;
    if (at != end() && at->second != nullptr) {
        StunNode* old = at->second;
        at->second = nullptr;
        // The old node leaves the index before it is deleted, because unindex reads its address.
        unindex(old);
        delete old;
    }
    (*this)[node->userName] = node;
    if (!node->internalIP.empty())
        m_ipIndex[node->internalIP] = node;
    return node;
}

StunNode* CStunNodeMap::findUsrName(std::string name)
{
    auto at = find(name);
    return at != end() ? at->second : nullptr;
}

StunNode* CStunNodeMap::findIP(std::string ip)
{
    if (ip.empty())
        return nullptr;
    auto at = m_ipIndex.find(ip);
    return at != m_ipIndex.end() ? at->second : nullptr;
}

void CStunNodeMap::eraseNode(StunNode* node)
{
    if (node == nullptr)
        return;
    auto at = find(node->userName);
    // Only an entry holding this very node is erased; a different node stored under the same name
    // stays.
    if (at != end() && at->second == node)
        erase(at);
    unindex(node);
    delete node;
}

void CStunNodeMap::eraseNodeIter(iterator it)
{
    // A null slot has no node to delete, so only the entry is removed.
    if (it->second != nullptr)
        eraseNode(it->second);
    else
        erase(it);
}
