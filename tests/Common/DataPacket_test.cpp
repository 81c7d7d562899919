// The data-packet builder: golden bytes of plain and enciphered packets, the indicator bytes
// inside the ciphertext, and the refusals that leave nothing half-built.
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "DataPacket.h"
#include "StunNode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string dataOf(const CBiDirectionBuffer& b) { return std::string(b.getData(), b.getDataLen()); }

std::string frame60()
{
    std::string f(60, '\0');
    for (int i = 0; i < 60; ++i)
        f[i] = static_cast<char>(0xA0 + i);
    return f;
}

// A session whose key, IVs and indicator come from a fixed secret.
void keyed(CCryptogram& s)
{
    const unsigned char secret[16] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 0xc3, 9, 10, 11, 12, 13, 14, 15};
    s.DeriveSessionKey(secret, 16);
    // BuildForPeer enciphers only when this flag is set; the not-ready test gets a plain packet
    // from a fresh session.
    s.m_bKeyReady = 1;
}

}  // namespace

TEST(DataPacket, PlainPacketGoldenBytes)
{
    EXPECT_EQ(DataPacket::Prefix("alice"), "STUN;000000000;D;alice;");
    CBiDirectionBuffer b(2000);
    const std::string f = frame60();
    b.push_back(f.data(), 60);
    ASSERT_EQ(DataPacket::Build(b, DataPacket::Prefix("alice").c_str(), nullptr), 0);
    // 23 prefix bytes, 5 for "P;60;", the 60-byte frame and the closing ";" plus NUL give 23 + 5 +
    // 60 + 2 = 90.
    EXPECT_EQ(b.getDataLen(), 90);
    EXPECT_EQ(dataOf(b), "STUN;000000000;D;alice;P;60;" + f + std::string(";\0", 2));
}

TEST(DataPacket, EncipheredPacketCarriesTheIndicatorBytes)
{
    CCryptogram sender(0), receiver(0);
    keyed(sender);
    keyed(receiver);
    StunNode peer("bob", "10.1.0.5", "127.0.0.1", 4000, nullptr, nullptr, 1, 0, nullptr, nullptr);
    peer.pCryptogram = new CCryptogram(sender);

    CBiDirectionBuffer b(2000);
    const std::string f = frame60();
    b.push_back(f.data(), 60);
    // The length field keeps the frame's 60 although 64 cipher bytes follow: 2 indicator bytes and
    // 60 frame bytes make 62, and two zero bytes pad that to 64, as the decrypted checks below
    // show.
    ASSERT_EQ(DataPacket::BuildForPeer(b, "alice", &peer), 0);
    const std::string head = "STUN;000000000;D;alice;E;60;";
    std::string packet = dataOf(b);
    ASSERT_EQ(packet.size(), head.size() + 64 + 2);
    EXPECT_EQ(packet.substr(0, head.size()), head);
    EXPECT_EQ(packet.substr(packet.size() - 2), std::string(";\0", 2));

    CBiDirectionBuffer payload(2000);
    payload.push_back(packet.data() + head.size(), 64);
    // The receiver, keyed from the same secret, decrypts in place to indicator, frame and then
    // padding.
    ASSERT_EQ(receiver.DecryptMsg(payload), 0);
    EXPECT_TRUE(receiver.CompareIndicator(payload.getData()));
    EXPECT_EQ(dataOf(payload).substr(0, 2), "\x5a\xc3");
    EXPECT_EQ(dataOf(payload).substr(2, 60), f);
    EXPECT_EQ(dataOf(payload).substr(62), std::string(2, '\0'));
}

TEST(DataPacket, PeerWithoutAReadyKeyGetsAPlainPacket)
{
    CCryptogram notReady(0);
    StunNode peer("bob", "10.1.0.5", "127.0.0.1", 4000, nullptr, nullptr, 1, 0, nullptr, nullptr);
    peer.pCryptogram = new CCryptogram(notReady);
    // A null peer and a peer whose session is not ready both get the plain form: 23 + 4 for "P;3;"
    // + 3 data + 2 terminator = 32 bytes.
    for (StunNode* to : {static_cast<StunNode*>(nullptr), &peer}) {
        CBiDirectionBuffer b(2000);
        b.push_back("abc", 3);
        ASSERT_EQ(DataPacket::BuildForPeer(b, "alice", to), 0);
        EXPECT_EQ(dataOf(b), std::string("STUN;000000000;D;alice;P;3;abc;\0", 32));
    }
    CBiDirectionBuffer b(2000);
    b.push_back("abc", 3);
    // An empty or null user name is refused before anything is added, so the buffer still holds
    // only the frame.
    EXPECT_EQ(DataPacket::BuildForPeer(b, "", &peer), -1);
    EXPECT_EQ(DataPacket::BuildForPeer(b, nullptr, &peer), -1);
    EXPECT_EQ(dataOf(b), "abc");
}

TEST(DataPacket, RefusalsLeaveOnlyTheFrame)
{
    CCryptogram s(0);
    keyed(s);
    // No room behind a full buffer for the cipher's padding: the frame stays as it was.
    CBiDirectionBuffer full(60);
    const std::string f = frame60();
    full.push_back(f.data(), 60);
    // A capacity of 60 with 60 bytes stored leaves nothing behind the frame, so the enciphered
    // build is refused and the frame is left as it was.
    EXPECT_EQ(DataPacket::Build(full, DataPacket::Prefix("alice").c_str(), &s), -1);
    EXPECT_EQ(dataOf(full), f);

    // No room behind the frame for the closing ";" and NUL.
    CBiDirectionBuffer tight(60);
    tight.push_back(f.data(), 60);
    // The plain form still needs two bytes behind the frame, so this buffer is refused even
    // without a cipher.
    EXPECT_EQ(DataPacket::Build(tight, DataPacket::Prefix("alice").c_str(), nullptr), -1);
    EXPECT_EQ(dataOf(tight), f);

    // A user name too long for the head-room.
    CBiDirectionBuffer b(2000);
    b.push_back(f.data(), 60);
    // The buffer holds 2000 bytes, yet a prefix over 600 bytes is refused and the frame is left
    // alone.
    EXPECT_EQ(DataPacket::Build(b, DataPacket::Prefix(std::string(600, 'u').c_str()).c_str(), nullptr), -1);
    EXPECT_EQ(dataOf(b), f);
}
