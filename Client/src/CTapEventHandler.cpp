// The TAP device's place in the client; see CTapEventHandler.h.
#include "CTapEventHandler.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "EventHandler.h"
#include "PLShmLogManager.h"
#include "TAP_Interface.h"

#include <stdio.h>

// Shared by every handler: 255 means no log exists yet, so the first handler constructed creates
// it and later ones reuse the same ID.
unsigned char CTapEventHandler::m_logID = 255;

namespace {
// Size of the one reusable frame buffer and the limit passed to each read_tap, so a read never
// writes past the buffer.
const int kFrameCapacity = 2000;
// Frames read per readiness of the device at most, so the socket and the timers keep their
// turn under load.
const int kReadBatch = 64;
}

// The frame buffer is allocated in the initializer list, before InitTapInterface runs as the last
// step, because that step can register the read callback that fills it.
CTapEventHandler::CTapEventHandler(EventHandler* loop, CStunClient* client)
    : m_pTapInterface(nullptr), m_bOpenFailed(0), m_pClient(client), m_pEventHandler(loop),
      m_pFrame(new CBiDirectionBuffer(kFrameCapacity)), m_sink(nullptr), m_sinkContext(nullptr)
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("TapEventH", 0);
    InitTapInterface();
}

CTapEventHandler::~CTapEventHandler()
{
    // The handle leaves the loop before m_pFrame is deleted, so the loop cannot call
    // TapDevRdCallBack into a freed buffer.
    UninitTapInterface();
    delete m_pFrame;
}

void CTapEventHandler::InitTapInterface()
{
    // Without the loop or the client nothing is created: m_pTapInterface stays null and
    // m_bOpenFailed stays 0, so write_data_to_tap just frees each frame.
    if (!m_pEventHandler || !pStunClient) {
        printf("In InitTapInterface,the pointer is null\n");
        return;
    }
    // An object left by an earlier failed open is reused here. ReOpenTap deletes it first, so the
    // object is rebuilt from the currently configured names.
    if (!m_pTapInterface) {
        std::string device = TAP_LINUX_DEFAULT_DEVICE;
        std::string ifname = TAP_LINUX_DEFAULT_IFNAME;
        // Configured names replace the defaults only when the client has a config file, and a
        // missing setting falls back to the same default.
        if (CClientConfigFile* cfg = pStunClient->GetConfigFile()) {
            device = cfg->getStringConfValue(TAP_DEVICE_SETTING, TAP_LINUX_DEFAULT_DEVICE, nullptr);
            ifname = cfg->getStringConfValue(TAP_INTERFACE_SETTING, TAP_LINUX_DEFAULT_IFNAME, nullptr);
        }
        m_pTapInterface = new TAP_Interface(device.c_str(), ifname.c_str());
    }
    // A non-zero result is a failure. The flag makes write_data_to_tap drop every later frame, and
    // the handle is never registered, so no reads happen.
    if (m_pTapInterface->open_tap(&pStunClient->m_VirtualIPAndNetmask) != 0) {
        m_bOpenFailed = 1;
        printf("Can not open virtual NIC card!\n");
        printf("\n");
        fflush(stdout);
        printf("Can not open virtual NIC card!\n");
        if (m_pClient) {
            m_pClient->OpenTapNICFailedEvent();
            m_pClient->stop();
        }
        return;
    }
    // The handle is registered only after a successful open, with the handler itself as context,
    // which TapDevRdCallBack casts back.
    m_pEventHandler->add_handle(m_pTapInterface->get_handle(), TapDevRdCallBack, nullptr, this, HANDLE_READ);
}

void CTapEventHandler::UninitTapInterface()
{
    // The handle is taken out of the loop before close_tap, while get_handle still names the open
    // device.
    if (m_pEventHandler && m_pTapInterface)
        m_pEventHandler->del_handle(m_pTapInterface->get_handle());
    if (m_pTapInterface) {
        m_pTapInterface->close_tap();
        delete m_pTapInterface;
        m_pTapInterface = nullptr;
    }
}

void CTapEventHandler::ReOpenTap()
{
    UninitTapInterface();
    InitTapInterface();
}

// The buffer argument is ignored; every frame is read into m_pFrame.
int CTapEventHandler::TapDevRdCallBack(CBiDirectionBuffer*, void* context)
{
    CTapEventHandler* self = static_cast<CTapEventHandler*>(context);
    if (!self)
        return 0;
    CBiDirectionBuffer& frame = *self->m_pFrame;
    // The data packets of the frames read now go out together once the batch is read.
    CMessageSock* sock = self->m_pClient ? self->m_pClient->m_pMSGSock : nullptr;
    if (sock)
        sock->beginDataBatch();
    // With 3 frames waiting, reads 1 to 3 are delivered, and read 4 returns 0 at i = 3 and breaks
    // before any delivery; at most 64 frames go out per call.
    for (int i = 0; i < kReadBatch; ++i) {
        frame.ResetForReuse();
        int n = self->m_pTapInterface ? self->m_pTapInterface->read_tap(frame.getBuffer(), kFrameCapacity) : 0;
        if (n > 0)
            frame.push_end_index(n);
        else if (i > 0)
            break;  // nothing more waiting
        // An empty first read still goes to the client, which ignores it.
        if (self->m_sink)
            self->m_sink(self->m_sinkContext, &frame);
        else if (self->m_pClient)
            self->m_pClient->GetDataFromTapDevice(&frame);
        // A failed or empty first read ends the loop right after its delivery.
        if (n <= 0)
            break;
    }
    if (sock)
        sock->endDataBatch();
    return 0;
}

void CTapEventHandler::write_data_to_tap(CBiDirectionBuffer* frame)
{
    // Every non-null frame is freed on every path; a write returning less than 1 is only printed
    // and never retried.
    if (!frame)
        return;
    if (frame->getDataLen() > 0 && !m_bOpenFailed && m_pTapInterface) {
        if (m_pTapInterface->write_tap(frame->getData(), frame->getDataLen()) < 1)
            printf("Write data to TAP device error\n");
    }
    frame->delete_self();
}

void CTapEventHandler::analyse_packet(char* frame, int len)
{
    if (!frame || len <= 0)
        return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(frame);
    // Twelve bytes hold both MAC addresses; the source (bytes 6 to 11) is printed before the
    // destination (bytes 0 to 5).
    if (len < 12)
        return;
    printf("%.2X:%.2X:%.2X:%.2X:%.2X:%.2X ==> %.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", b[6], b[7], b[8], b[9], b[10],
           b[11], b[0], b[1], b[2], b[3], b[4], b[5]);
    if (len < 14)
        return;
    // Bytes 12 and 13 are the EtherType: 0x0800 is IPv4 and 0x0806 is ARP; any other type stops
    // after the MAC line.
    if (b[12] == 0x08 && b[13] == 0x00) {
        printf("IP Packet\n");
        // Each line needs only its own bytes: the addresses end at 33, the protocol is 23.
        if (len >= 34)
            printf("%d.%d.%d.%d==>%d.%d.%d.%d\n", b[26], b[27], b[28], b[29], b[30], b[31], b[32], b[33]);
        if (len < 24)
            return;
        switch (b[23]) {
        case 1: printf("ICMP\n"); break;
        case 2: printf("IGMP\n"); break;
        case 6: printf("TCP\n"); break;
        case 17: printf("UDP\n"); break;
        default: printf("Unknown\n"); break;
        }
    } else if (b[12] == 0x08 && b[13] == 0x06) {
        printf("ARP Packet\n");
        if (len < 22)
            return;
        // Byte 21 is the low byte of the ARP opcode. For a reply, bytes 28 to 31 are the sender
        // IP, and the MAC printed is the Ethernet source, not the ARP sender field.
        switch (b[21]) {
        case 1:
            if (len >= 42)
                printf("ARP Request, Who is:%d.%d.%d.%d\n", b[38], b[39], b[40], b[41]);
            break;
        case 2:
            if (len >= 32)
                printf("ARP ACK, %d.%d.%d.%d's MAC:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", b[28], b[29], b[30], b[31],
                       b[6], b[7], b[8], b[9], b[10], b[11]);
            break;
        case 3: printf("RARP Request\n"); break;
        case 4: printf("RARP ACK\n"); break;
        default: printf("Unkonw ARP packet\n"); break;
        }
    }
}

// Prints sixteen bytes per line with an extra gap after every eighth; 20 bytes give one full line,
// then 4 bytes, then the closing newline.
void CTapEventHandler::print_packet(char* data, int len)
{
    for (int i = 0; data && i < len; ++i) {
        printf("%.2X ", static_cast<unsigned char>(data[i]));
        if ((i + 1) % 8 == 0)
            printf("  ");
        if ((i + 1) % 16 == 0)
            printf("\n");
    }
    printf("\n");
}
