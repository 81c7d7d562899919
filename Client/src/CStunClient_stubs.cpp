// Client operations whose message families are not built yet: each does nothing (or the
// least its callers need) until its family's source takes it over. When a family lands,
// its functions move out of this file.
#include "CStunClient.h"

#include "CBiDirectionString.h"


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
