// Client operations whose message families are not built yet: each does nothing (or the
// least its callers need) until its family's source takes it over. When a family lands,
// its functions move out of this file.
#include "CStunClient.h"

#include "CBiDirectionString.h"

CStunClient::CIP2UserNameMap::CIP2UserNameMap() {}
void CStunClient::CIP2UserNameMap::Init(CClientConfigFile*) {}

// Heartbeats and server upkeep.
void CStunClient::SendHeartBeatMsg_CB(void*) {}
void CStunClient::SendHeartBeatMsg() {}
void CStunClient::ResetToSvrHeartBeatCount() {}
void CStunClient::SendRefreshHeartBeatMsg() {}
std::string CStunClient::SendHelloMessageToOtherOnLineClients() { return ""; }
int CStunClient::RxServerHeartBeat() { return m_iServerLifeValue; }
void CStunClient::CheckServerLifeValue(void*) {}
void CStunClient::RxServerKickMeOut(const char*, const char*, const char*, const char*,
                                    const char*, const char*) {}
void CStunClient::AskServerRefreshMe_CB(void*) {}
void CStunClient::ProcessTM_KickOffYou() {}
void CStunClient::SendUserQuitMsgToClients() {}
int CStunClient::UpdateMyExtIPPort(const char*, const char*, const char*, const char*) { return 0; }
void CStunClient::GetMyInfo(char) {}
void CStunClient::ProcessRequestPeerInfoByName(const char*, const char*) {}
void CStunClient::ProcessRequestPeerInfoByNameAck(const char*, const char*, const char*,
                                                  const char*, const char*, const char*) {}
void CStunClient::SendDbgMsgToServer(char*) {}

// Introductions to peers.
void CStunClient::AskServerIntroductPeer(std::string, int, CCryptogram*) {}
void CStunClient::CheckIntroduceReqMap_CB(void*) {}
void CStunClient::CheckIntroduceReqMap() {}
void CStunClient::RxIntroduceAck(const char*, const char*, const char*, unsigned short,
                                 const char*, const char*, const char*, const char*,
                                 const char*, const char*) {}
void CStunClient::CreateNewStunNode(const char*, const char*, const char*, unsigned short,
                                    const char*, const char*, const char*, unsigned short) {}
void CStunClient::RxIntroduceNak(const char*, const char*, const char*) {}
void CStunClient::CheckOldNode(const char*) {}
void CStunClient::AskServerToReIntroduceMe(std::string* name, int) { delete name; }
StunNode* CStunClient::getStunNodebyName(const char*) { return nullptr; }
StunNode* CStunClient::findDstIPInStunNodeMap(std::string&) { return nullptr; }

// Contact requests and hello probes.
int CStunClient::SendHelloMessage(const char*, unsigned short, int, int, char) { return -1; }
void CStunClient::ScanSendHelloMsg(const char*, unsigned short, const char*) {}
void CStunClient::RxHello(const char*, const char*, const char*, const char*, const char*,
                          const char*, const char*, const char*, const char*) {}
int CStunClient::IsPrivateIP(const char*) { return 0; }
void CStunClient::RxContactReq(const char*, const char*, const char*, unsigned short,
                               const char*, const char*, const char*, const char*,
                               const char*, const char*) {}
CCryptogram* CStunClient::SendContactAckNak(const char*, const char*, const char*, int)
{
    return nullptr;
}
void CStunClient::kickOut(const char*) {}
void CStunClient::RxUserQuit(const char*) {}

// Introducer role.
void CStunClient::PlsIntroduceMeTo(const char*, const char*, const char*, const char*,
                                   const char*, int, int) {}
void CStunClient::refuseStarterIntroReq(const char*, const char*, const char*, const char*) {}
void CStunClient::letFirstContactSecond(const char*, StunNode*, const char*, const char*,
                                        const char*, int) {}
void CStunClient::RxContactAck(const char*, const char*, const char*, const char*,
                               const char*, const char*, int) {}
void CStunClient::tellStarterPeerInfo(const char*, const char*, const char*, const char*,
                                      const char*, const char*, int) {}
void CStunClient::RxDataMsg(const char*, const char*, const char*, const char*, int) {}

// Per-peer key negotiation.
void CStunClient::RxCryptParaMsg(const char*, const char*, const char*, const char*,
                                 const char*, MessageParser*) {}
void CStunClient::negotiateEncryptionWithPeer(const char*, StunNode*, char*, char*, char*) {}
void CStunClient::SendCryptParaToPeer(const char*, StunNode&, const char*) {}

// Path tests and path choice.
void CStunClient::IPLinkTestThread_CB(void*) {}
void CStunClient::ProcessPathTest(const char*, const char*, const char*, const char*,
                                  const char*, const char*, int, const char*) {}
void CStunClient::ProcessPathTestAck(const char*, const char*, const char*, const char*,
                                     const char*) {}
void CStunClient::ProcessNetRTTTestAck(const char*, const char*, const char*) {}
int CStunClient::StartServerLinkTest(CIPLinkMaps*) { return -1; }
void CStunClient::EndServerLinkTest() {}
void CStunClient::SendServerLinkPkt(CIPLinkMap*, const char*, unsigned short) {}
bool CStunClient::SendUsrData(const char*, const char*, const char*, int) { return false; }

// Frames from the virtual interface.
void CStunClient::GetDataFromTapDevice(CBiDirectionBuffer*) {}
int CStunClient::ProcessArpReqPacket(CPacketParser*) { return -1; }
int CStunClient::ProcessUniCastPkt(CPacketParser*, CBiDirectionBuffer*) { return -1; }
int CStunClient::AddToWhiteList(unsigned int) { return 1; }
int CStunClient::DeleteFromWhiteList(unsigned int) { return 1; }
int CStunClient::FindInWhileList(unsigned int) { return 0; }
int CStunClient::SetUserWhiteList(char*) { return 0; }
void CStunClient::SetGroupAllMemInfo(std::map<std::string, std::string>&) {}
int CStunClient::GetAllMemNum(std::map<std::string, std::string>*) { return 0; }
int CStunClient::ProcessIPPacket(CPacketParser*, CBiDirectionBuffer*) { return -1; }
void CStunClient::SendIPPacket(CBiDirectionBuffer*, unsigned int) {}

// Data packets and relays.
int CStunClient::BuildDataPacketHdr(CBiDirectionBuffer&, StunNode*) { return -1; }
void CStunClient::LetServerForward(CBiDirectionBuffer&, std::string&) {}
void CStunClient::LetServerForward(CBiDirectionBuffer&, std::string&, std::string&) {}
void CStunClient::ForceServerForward(CBiDirectionBuffer&, std::string&, StunNode*) {}
void CStunClient::ForceServerForward(CBiDirectionBuffer&, std::string&) {}
int CStunClient::CheckSendingRate(ACE_Time_Value&, int, int*) { return 0; }

// Frames from peers: the packet is ours to free.
void CStunClient::RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr&)
{
    if (packet)
        packet->delete_self();
}
