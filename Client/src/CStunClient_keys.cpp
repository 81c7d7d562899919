// The per-peer key negotiation: the CryptParas field that rides on the introductions and
// the "CryptPara" messages two members exchange until both hold one DES session key. The
// sessions themselves (groups, keys, ciphers) are CCryptogram's; this file only decides
// which session a member's node holds and what to tell the peer.
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

using Texts = PeerMessageFields::SessionTexts;

const char* const kCrypHead = "128";
// A member that asks to begin again within this time of the last fresh session gets the
// current session's offer: each fresh session costs a safe-prime search.
const int kSessionRenewSpacingSec = 10;

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// What a peer offers or holds: P, G, the sender's public key and the receiver's public key
// as the sender holds it. Read from a CryptParas text ("encrypt:P:G:sender:receiver") or
// from fields 6 to 9 of a "CryptPara". A missing or empty part is null, and a null part
// never equals an own text.
class PeerParas {
public:
    static PeerParas FromField(const char* text)
    {
        PeerParas r;
        MsgParse parts(text, ':', true);
        if (parts.getPara() == nullptr)  // the word
            return r;
        for (std::string* part : r.all())
            if (!r.take(parts.getPara(), *part))
                break;
        return r;
    }
    static PeerParas FromParser(MessageParser& parser)
    {
        PeerParas r;
        for (std::string* part : r.all())
            if (!r.take(parser.getPara(), *part))
                break;
        return r;
    }

    const char* P() const { return get(0, m_p); }
    const char* G() const { return get(1, m_g); }
    const char* SenderPub() const { return get(2, m_sender); }
    const char* ReceiverPub() const { return get(3, m_receiver); }
    bool all4() const { return P() && G() && SenderPub() && ReceiverPub(); }
    // P, G and the sender's key without the receiver's: the sender's group and key.
    bool IsOffer() const { return P() && G() && SenderPub() && !ReceiverPub(); }
    // The peer holds exactly the session `own` describes, seen from its side.
    bool Confirms(const Texts& own) const
    {
        return all4() && own.p == P() && own.g == G() && own.peerPub == SenderPub() && own.pub == ReceiverPub();
    }
    // The peer answers the offer `own` made: our group and our key, and its own key.
    bool Answers(const Texts& own) const
    {
        return all4() && !own.pub.empty() && own.p == P() && own.g == G() && own.pub == ReceiverPub();
    }
    // The offer is the one `own` already took.
    bool Repeats(const Texts& own) const
    {
        return own.complete() && P() && own.p == P() && G() && own.g == G() && SenderPub() &&
               own.peerPub == SenderPub();
    }
    bool SameGroup(const Texts& own) const { return P() && own.p == P() && G() && own.g == G(); }

private:
    std::array<std::string*, 4> all() { return {&m_p, &m_g, &m_sender, &m_receiver}; }
    // Stores one part; false when none was left. The numbers are compared as the texts the
    // sessions print, upper-case: the dispatcher lower-cases the CryptParas of an
    // introduction, and the offer it carries is the same number all the same.
    bool take(const char* s, std::string& into)
    {
        if (s == nullptr)
            return false;
        into = s;
        MakeUpper(into);
        m_present |= (s[0] != '\0' ? 1u : 0u) << m_count;
        ++m_count;
        return true;
    }
    const char* get(int i, const std::string& s) const { return (m_present & (1u << i)) ? s.c_str() : nullptr; }

    std::string m_p, m_g, m_sender, m_receiver;
    unsigned m_present = 0;
    int m_count = 0;
};

// "encrypt" followed by each part after a ":".
std::string EncryptField(std::initializer_list<const std::string*> parts)
{
    std::string text = "encrypt";
    for (const std::string* p : parts)
        text += ":" + *p;
    return text;
}

// The 32-bit word inet_addr gives an address, read as a little-endian host reads it: the
// fourth octet weighs most. Both sides of an introduction must order the pair alike, so
// the order is fixed here rather than taken from the host. A text that is no address is
// all ones, as inet_addr's failure value.
uint32_t BossWord(const char* ip)
{
    in_addr a;
    if (ip == nullptr || inet_pton(AF_INET, ip, &a) != 1)
        return 0xFFFFFFFFu;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Takes the session `working` out of the old node so that the node replacing it can hold it;
// without a working session the old node's own goes over. The caller owns the result.
CCryptogram* DetachForNewNode(StunNode* old, CCryptogram* working)
{
    if (old == nullptr)
        return working;
    if (working == nullptr)
        working = old->pCryptogram;
    if (working == old->pCryptogram)
        old->pCryptogram = nullptr;
    return working;
}

// The member's node whose session an introduction may carry on to the node that replaces
// it: none while no introduction confirmed the node, whose key, if any, was agreed with
// whoever sent its Hello.
StunNode* confirmedNode(CStunClient& c, const char* name)
{
    StunNode* node = c.getStunNodebyName(name);
    return node != nullptr && c.MaySendFramesTo(*node) ? node : nullptr;
}

}  // namespace

// "CryptPara": group; sender; receiver; sender virtual IP; CrypHead "128"; then, by kind,
// nothing (a request to begin), P; G; sender pub (an offer), or P; G; sender pub; receiver
// pub as the sender holds it (an answer or a confirmation). Reliable; directly to a
// reachable peer, else through the own server (always when node is null).
static void SendCryptPara(CStunClient& c, const char* peer, const char* head, StunNode* node,
                          std::initializer_list<const std::string*> tail)
{
    CClientConfigFile* cfg = c.GetConfigFile();
    if (cfg == nullptr)
        return;
    MessageBuilder msg("CryptPara", 2000);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    msg.addPara(peer);
    msg.addPara(c.m_VirtualIPAndNetmask.getIPAddr());
    msg.addPara(head);
    for (const std::string* t : tail)
        msg.addPara(*t);
    if (node != nullptr && node->status == CAN_BE_REACHED && c.m_pMSGSock != nullptr)
        c.m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, node->externalIP.c_str(),
                                  node->externalPort, MAX_SEND_TIMES, nullptr);
    else
        c.SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false);
}

CCryptogram* CStunClient::ContactAckCryptParas(const char* requester, const char* cryptParas,
                                               const char* requesterIP, std::string& answer)
{
    answer = "encrypt";
    const PeerParas in = PeerParas::FromField(cryptParas);
    StunNode* old = confirmedNode(*this, requester);
    CCryptogram* held = old != nullptr ? old->pCryptogram : nullptr;
    CCryptogram* working = held;
    if (held != nullptr && held->m_bKeyReady && in.Confirms(PeerMessageFields::TextsOf(held))) {
        printf("CryptDbg There is Crypt para already in SendContactAckNak\n");
        printf("CryptDbg The Crypt para is well, no crypt negotionation is required! in SendContactAckNak\n");
        const std::string p = in.P(), g = in.G(), mine = in.ReceiverPub(), theirs = in.SenderPub();
        answer = EncryptField({&p, &g, &mine, &theirs});
    } else if (BossWord(m_VirtualIPAndNetmask.getIPAddr()) > BossWord(requesterIP)) {
        printf("CryptDbg  I am the boss, launch the crypt paras negotioation in SendContactAckNak\n");
        // An agreed session is offered as it is: a member that still holds it keeps it, one
        // that lost it answers the offer with a key of his own, and this side's frames stay
        // enciphered meanwhile.
        if (working == nullptr)
            working = new CCryptogram(1);
        const Texts own = PeerMessageFields::TextsOf(working);
        if (!own.p.empty() && !own.g.empty() && !own.pub.empty())
            answer = EncryptField({&own.p, &own.g, &own.pub});
    }
    return DetachForNewNode(old, working);
}

CCryptogram* CStunClient::StartKeyNegotiation(const char* user, const char* cryptParas)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || user == nullptr)
        return nullptr;
    const PeerParas in = PeerParas::FromField(cryptParas);
    StunNode* old = confirmedNode(*this, user);
    CCryptogram* held = old != nullptr ? old->pCryptogram : nullptr;
    if (held != nullptr && held->m_bKeyReady && in.Confirms(PeerMessageFields::TextsOf(held))) {
        printf("CryptDbg The Crypt para is well, no crypt negotionation is required! in RxIntroduceAck\n");
        return DetachForNewNode(old, held);
    }
    const bool boss = strcmp(cfg->getUserName(), user) > 0;
    // A second introduction of a member while a session with him is agreed (two requests
    // crossed, or the answer came twice): the agreement stands. The boss tells the member
    // which key it holds, so that one who holds another asks to begin; the other side has
    // answered this very offer already, and its answer is on its way (it is sent reliably):
    // a second key pair would be a second answer, and the boss takes whichever comes last.
    if (held != nullptr && held->m_bKeyReady && (boss || in.Repeats(PeerMessageFields::TextsOf(held)))) {
        const Texts own = PeerMessageFields::TextsOf(held);
        printf("CryptDbg the session with %s is agreed already: it stays in RxIntroduceAck\n", user);
        if (boss && own.complete())
            SendCryptPara(*this, user, kCrypHead, nullptr, {&own.p, &own.g, &own.pub, &own.peerPub});
        return DetachForNewNode(old, held);
    }
    printf("CryptDbg crypt negotioatio is launched\n");
    CCryptogram* working = nullptr;
    if (boss) {
        printf("CryptDbg crypt negotioatio is launched and I am the boss, add the Init paras in RxIntroduceAck\n");
        working = held != nullptr && !held->m_bKeyReady ? held : new CCryptogram(1);
        const Texts own = PeerMessageFields::TextsOf(working);
        printf("CryptDbg CryptPara: %s %s %s in RxIntroduceAck\n", own.p.c_str(), own.g.c_str(), own.pub.c_str());
        SendCryptPara(*this, user, kCrypHead, nullptr, {&own.p, &own.g, &own.pub});
    } else if (in.IsOffer()) {
        printf("CryptDbg crypt negotioatio is launched and Peer is the boss, add the Init paras in RxIntroduceAck\n");
        working = new CCryptogram(0);
        // A result of 1 with no key would answer as if agreed; the peer would then encipher
        // frames this side cannot open.
        if (working->setEncryptParameters(in.P(), in.G(), in.SenderPub()) == 1 && working->m_bKeyReady) {
            const Texts own = PeerMessageFields::TextsOf(working);
            printf("CryptDbg CryptPara: %s %s %s %s in RxIntroduceAck\n", own.p.c_str(), own.g.c_str(),
                   own.pub.c_str(), own.peerPub.c_str());
            SendCryptPara(*this, user, kCrypHead, nullptr, {&own.p, &own.g, &own.pub, &own.peerPub});
        } else {
            printf("CryptDbg Error in setEncryptParameters in RxIntroduceAck\n");
            SendCryptPara(*this, user, kCrypHead, nullptr, {});
        }
    } else {
        SendCryptPara(*this, user, kCrypHead, nullptr, {});
    }
    return DetachForNewNode(old, working);
}

// group, sender, sender virtual IP, receiver and CrypHead as the dispatcher checked and
// lower-cased them; the parser stands at field 6. The group and receiver are only printed.
void CStunClient::RxCryptParaMsg(const char* group, const char* sender, const char* senderVirtualIP,
                                 const char* receiver, const char* crypHead, MessageParser* parser)
{
    (void)group;
    printf("CryptDbg This is in RxCryptParaMsg from: %s:%s to %s\n", orEmpty(sender), orEmpty(senderVirtualIP),
           orEmpty(receiver));
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || parser == nullptr || m_pGroupNodeMap == nullptr || senderVirtualIP == nullptr ||
        crypHead == nullptr || receiver == nullptr || sender == nullptr)
        return;
    StunNode* node = getStunNodebyName(sender);
    // Only the named member itself, or a server relaying it (the own one, or the member's as
    // its introduction announced it), may move that member's session: anyone else could
    // otherwise plant a key of its own. No key is agreed for a node no introduction
    // confirmed: its name is only its Hello's word.
    if (node == nullptr || node->pCryptogram == nullptr || strcmp(crypHead, kCrypHead) != 0 ||
        !MaySendFramesTo(*node) || !FromPeerSources(node))
        return;

    const PeerParas in = PeerParas::FromParser(*parser);
    CCryptogram* working = node->pCryptogram;
    Texts own = PeerMessageFields::TextsOf(working);
    printf("CryptDbg peer's crypt paras: %s:%s:%s:%s   my crypt paras: %s:%s:%s:%s in RxCryptParaMsg\n",
           orEmpty(in.P()), orEmpty(in.G()), orEmpty(in.SenderPub()), orEmpty(in.ReceiverPub()), own.p.c_str(),
           own.g.c_str(), own.pub.c_str(), own.peerPub.c_str());
    if (working->m_bKeyReady && own.complete() && in.Confirms(own)) {
        printf("CryptDbg  crypt paras negotioation succeed: %s %s %s %s in RxCryptParaMsg\n", in.P(), in.G(),
               in.ReceiverPub(), in.SenderPub());
        EndKeyFailures(sender);
        SendKeyProbe(*node);
        return;
    }
    printf("CryptDbg the crypt paras is not the same! in RxCryptParaMsg\n");

    const std::string theirs = orEmpty(in.SenderPub());
    bool send = false;
    bool agreed = false;
    int tailCount = 0;
    const bool boss = strcmp(cfg->getUserName(), sender) > 0;
    if (boss) {
        auto nextIt = m_nextSessions.find(sender);
        CCryptogram* next = nextIt != m_nextSessions.end() ? nextIt->second : nullptr;
        // The session an answer is for: the fresh one offered, or the one in use. A ready
        // session answered with another key: the member began again and took the offer of
        // the current session; its new key replaces the old one.
        CCryptogram* answered = nullptr;
        if (next != nullptr && in.Answers(PeerMessageFields::TextsOf(next)))
            answered = next;
        else if (in.Answers(own) && (!working->m_bKeyReady || own.peerPub != in.SenderPub()))
            answered = working;
        if (in.P() == nullptr) {
            printf("CryptDbg Begin negotionation, send crypt request to: %s:%s\n", sender, senderVirtualIP);
            const ACE_Time_Value now = CSystemClock::now();
            // The agreed session stays in use until the member answers the fresh one: his
            // frames and this side's stay enciphered meanwhile.
            CCryptogram* offered = working;
            if (next != nullptr) {
                offered = next;
            } else if (working->m_bKeyReady) {
                if (node->sessionRenewedTime != ACE_Time_Value::zero &&
                    now - node->sessionRenewedTime < ACE_Time_Value(kSessionRenewSpacingSec)) {
                    printf("CryptDbg session of %s renewed less than %d s ago, offering it again\n", sender,
                           kSessionRenewSpacingSec);
                } else {
                    offered = new CCryptogram(1);
                    m_nextSessions[sender] = offered;
                    node->sessionRenewedTime = now;
                }
            }
            own = PeerMessageFields::TextsOf(offered);
            if (TakeOfferOnRequest(sender, own.pub)) {
                printf("CryptDbg CryptPara: %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str());
                send = true;
                tailCount = 3;
            } else {
                printf("CryptDbg %s asks to begin again too often: the offer is not sent again now\n", sender);
            }
        } else if (answered != nullptr && answered == working && working->m_bKeyReady &&
                   !m_keyRepairs[sender].offerOutstanding && !TakeKeyRepair(sender)) {
            // A second answer to the session agreed already (the member began again and
            // answered its offer anew) replaces the agreed key: anyone who saw the offer can
            // write one. One answer is taken for each time this side offered the session
            // again; any other only as the budget allows.
            printf("CryptDbg %s answers the agreed session anew too often: not taken now\n", sender);
        } else if (answered != nullptr) {
            printf("CryptDbg End negotionation from: %s:%s\n", sender, senderVirtualIP);
            // A refused key leaves no session (or the old one): confirming it would make the
            // peer encipher frames this side cannot open.
            if (answered->setEncryptParameters(nullptr, nullptr, in.SenderPub()) == 0 && answered->m_bKeyReady) {
                if (answered == next)
                    m_nextSessions.erase(nextIt);
                EndKeyFailures(sender);
                m_keyRepairs[sender].offerOutstanding = false;
                working = answered;
                agreed = true;
                own = PeerMessageFields::TextsOf(working);
                printf("CryptDbg CryptPara: %s %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str(),
                       theirs.c_str());
                send = true;
                tailCount = 4;
            } else {
                printf("CryptDbg Error! in setEncryptParameters, the peer's answer is refused\n");
            }
        } else if (in.all4() && TakeKeyRepair(sender)) {
            // The member holds a session with a key of this side's other than the one in use
            // (an answer to an offer since replaced, or lost and sent again): it is offered
            // the session in use, which ends in one agreed key.
            own = PeerMessageFields::TextsOf(next != nullptr ? next : working);
            printf("CryptDbg %s holds a key of mine other than mine now, offering mine again: %s %s %s\n", sender,
                   own.p.c_str(), own.g.c_str(), own.pub.c_str());
            send = !own.p.empty() && !own.g.empty() && !own.pub.empty();
            tailCount = 3;
        }
    } else {
        if (!in.IsOffer()) {
            // An answer or a confirmation naming a session other than the one held: the boss
            // holds another key, and only an agreement begun again ends that.
            if (in.all4() && TakeKeyRepair(sender)) {
                printf("CryptDbg %s holds a key other than mine, asking to begin again\n", sender);
                SendCryptPara(*this, sender, kCrypHead, node, {});
            }
            return;
        }
        printf("CryptDbg Send crypt reply to: %s:%s\n", sender, senderVirtualIP);
        // A prime that would be refused is refused before a fresh session is made for it:
        // the safe-prime search costs far more than the test.
        const bool acceptable = CCryptogram::AcceptsPeerPrime(in.P());
        if (acceptable && ((working->m_bKeyReady && !in.Repeats(own)) || !in.SameGroup(own)))
            working = new CCryptogram(1);
        if (!acceptable || (!working->m_bKeyReady && (working->setEncryptParameters(in.P(), in.G(), in.SenderPub()) != 1 ||
                                                      !working->m_bKeyReady)))
            printf("CryptDbg Error! in setEncryptParameters, the peer is boss\n");
        own = PeerMessageFields::TextsOf(working);
        printf("CryptDbg CryptPara: %s %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str(), theirs.c_str());
        send = true;
        tailCount = 4;
        // An offer that could not be taken leaves an agreed session in use: frames to the
        // member stay enciphered, and the answer tells the boss it was not taken.
        if (working != node->pCryptogram && !working->m_bKeyReady && node->pCryptogram->m_bKeyReady) {
            delete working;
            working = node->pCryptogram;
        }
    }
    if (working != node->pCryptogram)
        PeerMessageFields::GiveSession(node, working);
    if (!send)
        return;
    if (tailCount == 3 && boss)
        m_keyRepairs[sender].offerOutstanding = true;
    if (tailCount == 3)
        SendCryptPara(*this, sender, kCrypHead, node, {&own.p, &own.g, &own.pub});
    else
        SendCryptPara(*this, sender, kCrypHead, node, {&own.p, &own.g, &own.pub, &theirs});
    if (agreed)
        SendKeyProbe(*node);
}

bool CStunClient::TakeKeyRepair(const std::string& name)
{
    KeyRepair& r = m_keyRepairs[name];
    const ACE_Time_Value now = CSystemClock::now();
    while (!r.replies.empty() && now - r.replies.front() >= ACE_Time_Value(kKeyReplyWindowSec))
        r.replies.pop_front();
    if (r.replies.size() >= static_cast<size_t>(kKeyRepliesPerMinute) ||
        (!r.replies.empty() && now - r.replies.back() < ACE_Time_Value(kKeyRepairSpacingSec)))
        return false;
    r.replies.push_back(now);
    return true;
}

bool CStunClient::TakeOfferOnRequest(const std::string& name, const std::string& pub)
{
    KeyRepair& r = m_keyRepairs[name];
    if (r.offeredPub != pub) {
        r.offeredPub = pub;
        return true;
    }
    return TakeKeyRepair(name);
}

void CStunClient::EndKeyFailures(const std::string& name)
{
    auto it = m_keyRepairs.find(name);
    if (it != m_keyRepairs.end())
        it->second.failures = 0;
}

void CStunClient::NoteUnopenedPacket(const StunNode& node)
{
    KeyRepair& r = m_keyRepairs[node.userName];
    const ACE_Time_Value now = CSystemClock::now();
    if (r.failures == 0)
        r.firstFailure = now;
    ++r.failures;
    // A few packets sent under the old key while the other side moved to a new one are no
    // sign: the failures must go on for a while.
    if (r.failures < kFailuresBeforeKeyRepair || now - r.firstFailure < ACE_Time_Value(1))
        return;
    StunNode* held = getStunNodebyName(node.userName.c_str());
    if (held == nullptr || !TakeKeyRepair(node.userName))
        return;
    printf("CryptDbg %d packets of %s failed to open: agreeing the key again (%d in %d s at most %d)\n",
           r.failures, node.userName.c_str(), static_cast<int>(r.replies.size()), kKeyReplyWindowSec,
           kKeyRepliesPerMinute);
    r.failures = 0;
    RepairKey(*held);
}

void CStunClient::NoteOpenedPacket(const StunNode& node)
{
    if (!m_keyRepairs.empty())
        EndKeyFailures(node.userName);
}

void CStunClient::RepairKey(StunNode& node)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || node.pCryptogram == nullptr)
        return;
    if (strcmp(cfg->getUserName(), node.userName.c_str()) > 0) {
        auto next = m_nextSessions.find(node.userName);
        const Texts own = PeerMessageFields::TextsOf(next != m_nextSessions.end() ? next->second : node.pCryptogram);
        if (!own.p.empty() && !own.g.empty() && !own.pub.empty()) {
            m_keyRepairs[node.userName].offerOutstanding = true;
            SendCryptPara(*this, node.userName.c_str(), kCrypHead, &node, {&own.p, &own.g, &own.pub});
        }
        return;
    }
    const Texts own = PeerMessageFields::TextsOf(node.pCryptogram);
    if (node.pCryptogram->m_bKeyReady && own.complete())
        SendCryptPara(*this, node.userName.c_str(), kCrypHead, &node, {&own.p, &own.g, &own.pub, &own.peerPub});
    else
        SendCryptPara(*this, node.userName.c_str(), kCrypHead, &node, {});
}

// Nothing calls it; the negotiation runs through the introductions and "CryptPara".
void CStunClient::negotiateEncryptionWithPeer(const char*, StunNode*, char*, char*, char*) {}

// Sends the node's group and own key to the peer under the given head ("NegotiateLaunch":
// the five head fields alone). Nothing in the client calls it; it builds the current form,
// with the own virtual address, so a receiver can act on it when the head is "128".
void CStunClient::SendCryptParaToPeer(const char* name, StunNode& node, const char* head)
{
    if (name == nullptr || name[0] == '\0' || head == nullptr || node.pCryptogram == nullptr) {
        printf("!stunnode.pCrypt\n");
        return;
    }
    printf("Send cryptparameters to peer:%s!\n", name);
    if (strcmp(head, "NegotiateLaunch") == 0) {
        SendCryptPara(*this, name, head, &node, {});
        return;
    }
    const Texts own = PeerMessageFields::TextsOf(node.pCryptogram);
    SendCryptPara(*this, name, head, &node, {&own.p, &own.g, &own.pub});
}
