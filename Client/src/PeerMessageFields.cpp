// The fields shared by the peer-contact messages; see PeerMessageFields.h.
#include "PeerMessageFields.h"

#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "StunNode.h"

#include <cstdio>

std::string PeerMessageFields::ConfiguredServer(const CClientConfigFile& cfg)
{
    char text[30];
    snprintf(text, sizeof text, "%s:%u", cfg.getServerAddr(), static_cast<unsigned>(cfg.getServerPort()));
    return text;
}

std::string PeerMessageFields::MappingPort(const CClientConfigFile& cfg)
{
    if (cfg.get_MappingPort() == 0)
        return "";
    return std::to_string(cfg.get_MappingPort());
}

std::string PeerMessageFields::RequestCryptParas(int encrypt, CCryptogram* session)
{
    if (encrypt == 0)
        return "nocrypt";
    std::string text = "encrypt";
    if (session == nullptr || !session->m_bKeyReady)
        return text;
    // Each getter's text lives only until the next getter call: copy it at once.
    std::string parts[4];
    const char* p = session->getHexP();
    parts[0] = p ? p : "";
    p = session->getHexG();
    parts[1] = p ? p : "";
    p = session->getHexPubkey();
    parts[2] = p ? p : "";
    p = session->getPeerHexPubkey();
    parts[3] = p ? p : "";
    for (const std::string& s : parts)
        if (s.empty())
            return text;
    for (const std::string& s : parts)
        text += ":" + s;
    return text;
}

void PeerMessageFields::GiveSession(StunNode* node, CCryptogram* session)
{
    if (session == nullptr)
        return;
    if (node == nullptr) {
        delete session;
        return;
    }
    if (node->pCryptogram != session)
        delete node->pCryptogram;
    node->pCryptogram = session;
}
