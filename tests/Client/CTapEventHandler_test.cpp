// The TAP handler without a device: a missing loop or client opens nothing, and every frame
// it is handed is freed whether or not it can be written (ASan reports any that is not).
// Opening, configuring and refusing the device run in the login tests, on a real client.
#include "CTapEventHandler.h"

#include "CBiDirectionString.h"
#include "CStunClient.h"
#include "EventHandler.h"

#include <gtest/gtest.h>

#include <string.h>

TEST(CTapEventHandler, WithoutClientNothingOpensAndFramesAreFreed)
{
    ASSERT_EQ(pStunClient, nullptr);
    SelectEventHandler loop;
    testing::internal::CaptureStdout();
    CTapEventHandler handler(&loop, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "In InitTapInterface,the pointer is null\n");
    EXPECT_EQ(handler.device(), nullptr);
    EXPECT_EQ(handler.openFailed(), 0);

    handler.write_data_to_tap(nullptr);
    handler.write_data_to_tap(new CBiDirectionBuffer(2000));  // empty
    CBiDirectionBuffer* frame = new CBiDirectionBuffer(2000);
    char bytes[60] = {0};
    frame->push_back(bytes, sizeof bytes);
    handler.write_data_to_tap(frame);  // no device: freed unwritten
    EXPECT_EQ(CTapEventHandler::TapDevRdCallBack(nullptr, nullptr), 0);

    CTapEventHandler noLoop(nullptr, nullptr);
    EXPECT_EQ(noLoop.device(), nullptr);
}

TEST(CTapEventHandler, DumpsReadNothingBeyondTheFrame)
{
    // An ARP request cut short before its target address: the request line is not printed.
    unsigned char arp[40] = {0};
    arp[12] = 0x08;
    arp[13] = 0x06;
    arp[21] = 1;
    testing::internal::CaptureStdout();
    CTapEventHandler::analyse_packet(reinterpret_cast<char*>(arp), sizeof arp);
    CTapEventHandler::analyse_packet(nullptr, 10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ARP Packet\n"), std::string::npos);
    EXPECT_EQ(out.find("Who is"), std::string::npos);

    unsigned char ip[34] = {0};
    ip[12] = 0x08;
    ip[23] = 17;
    ip[26] = 10;
    ip[30] = 10;
    ip[33] = 7;
    testing::internal::CaptureStdout();
    CTapEventHandler::analyse_packet(reinterpret_cast<char*>(ip), sizeof ip);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00:00:00:00:00:00 ==> 00:00:00:00:00:00\nIP Packet\n10.0.0.0==>10.0.0.7\nUDP\n");

    testing::internal::CaptureStdout();
    CTapEventHandler::print_packet(reinterpret_cast<char*>(ip), 17);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00 00 00 00 00 00 00 00   00 00 00 00 08 00 00 00   \n00 \n");
}
