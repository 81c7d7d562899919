// The data-packet builder; see DataPacket.h for the format.
#include "DataPacket.h"

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "StunNode.h"

#include <cstdio>
#include <cstring>

namespace {
// The fixed text every data packet starts with; Prefix appends the sender's user name and a ";" to
// it.
const char kDataHeader[] = "STUN;000000000;D;";

// push_front/push_back add all of their bytes or none; this tells which.
bool pushFront(CBiDirectionBuffer& b, const char* text)
{
    // push_front either adds all n bytes or none, so comparing the length before and after tells
    // whether the text went into the head-room.
    int before = b.getDataLen();
    int n = static_cast<int>(strlen(text));
    b.push_front(text, n);
    return b.getDataLen() == before + n;
}
}  // namespace

std::string DataPacket::Prefix(const char* userName)
{
    // A null user name yields an empty name field: "STUN;000000000;D;;".
    return std::string(kDataHeader) + (userName != nullptr ? userName : "") + ";";
}

int DataPacket::Build(CBiDirectionBuffer& frame, const char* prefix, CCryptogram* session)
{
    if (prefix == nullptr || !frame.bHasBeenInitialized())
        return -1;
    // Taken before the indicator bytes and the padding are added, so the length field counts only
    // the frame: a 60-byte frame plus 2 indicator bytes is zero-filled to 64 bytes of ciphertext,
    // yet the field says 60.
    const int plainLen = frame.getDataLen();
    const char* mark = "P";
    if (session != nullptr) {
        char indicator[2] = {session->m_Indicator[0], session->m_Indicator[1]};
        frame.push_front(indicator, 2);
        if (frame.getDataLen() != plainLen + 2)
            return -1;
        if (session->EncryptMsg(frame) != 0) {
            // Takes back the two indicator bytes pushed above, so the caller gets the frame as it
            // handed it in and never sends it plain.
            frame.push_begin_index(2);
            return -1;
        }
        mark = "E";
    }
    // The payload's length after any enciphering; on failure everything in front of it is
    // stripped.
    const int payloadLen = frame.getDataLen();
    char fields[32];
    // For example "E;60;"; an int needs at most 11 characters, so 32 bytes are enough.
    snprintf(fields, sizeof fields, "%s;%d;", mark, plainLen);
    // The fields go in first and the prefix in front of them, giving
    // "STUN;000000000;D;name;E;60;". When the fields do not fit, the prefix is not tried.
    bool fits = pushFront(frame, fields) && pushFront(frame, prefix);
    if (fits) {
        const char tail[2] = {';', '\0'};
        int before = frame.getDataLen();
        // Two bytes, the ";" and the terminating NUL.
        frame.push_back(tail, 2);
        fits = frame.getDataLen() == before + 2;
    }
    if (!fits) {
        // Only the payload stays: the frame itself, or its ciphertext.
        frame.push_begin_index(frame.getDataLen() - payloadLen);
        return -1;
    }
    return 0;
}

int DataPacket::BuildForPeer(CBiDirectionBuffer& frame, const char* userName, StunNode* peer)
{
    // Rejected before the frame is touched, so the frame stays as it was.
    if (userName == nullptr || userName[0] == '\0')
        return -1;
    CCryptogram* session = nullptr;
    // A session whose key is not ready yet is passed over, and the frame is sent plain with mark
    // "P".
    if (peer != nullptr && peer->pCryptogram != nullptr && peer->pCryptogram->m_bKeyReady)
        session = peer->pCryptogram;
    // The temporary prefix string lives until the end of this full expression, so its c_str stays
    // valid for the whole Build call.
    return Build(frame, Prefix(userName).c_str(), session);
}
