// Ties the TAP device to the client: opens and configures it with the client's virtual
// address, registers it with the event loop, hands every frame read to the client's frame
// path and writes the frames the client hands it. It does not look into frames.
#ifndef CTAPEVENTHANDLER_H
#define CTAPEVENTHANDLER_H

class CBiDirectionBuffer;
class CStunClient;
class EventHandler;
class TAP_Interface;

// Settings that name the TAP device and interface, with their defaults.
#define TAP_DEVICE_SETTING "TapDevice"
#define TAP_INTERFACE_SETTING "TapInterface"

class CTapEventHandler {
public:
    // Neither pointer is owned. Opens the device at once (InitTapInterface); a failed open
    // moves the client to TAPFAIL_STATUS and stops it. Core thread, client lock held.
    CTapEventHandler(EventHandler* loop, CStunClient* client);
    ~CTapEventHandler();
    CTapEventHandler(const CTapEventHandler&) = delete;
    CTapEventHandler& operator=(const CTapEventHandler&) = delete;

    void InitTapInterface();
    void UninitTapInterface();
    // Closes and re-creates the device with the client's current virtual address.
    void ReOpenTap();

    // The event loop's read callback; context is the handler. Reads the frames waiting, up
    // to a bounded batch, without waiting for more (the device does not block), each into
    // the handler's one frame buffer and on to the client, which neither keeps nor frees it.
    static int TapDevRdCallBack(CBiDirectionBuffer* buffer, void* context);

    // Writes one frame and frees it (the handler owns frame from the call on, whatever its
    // class). Empty frames, and every frame after a failed open, are freed unwritten.
    void write_data_to_tap(CBiDirectionBuffer* frame);

    // Diagnostic dumps of a frame to standard output; they read nothing at or beyond len.
    static void analyse_packet(char* frame, int len);
    static void print_packet(char* data, int len);

    // Where the frames read go instead of the client's frame path; null puts the client's
    // path back. The frame is the handler's and lives only for the call.
    typedef void (*FrameSink)(void* context, CBiDirectionBuffer* frame);
    void setFrameSink(FrameSink sink, void* context)
    {
        m_sink = sink;
        m_sinkContext = context;
    }

    TAP_Interface* device() const { return m_pTapInterface; }
    int openFailed() const { return m_bOpenFailed; }

private:
    TAP_Interface* m_pTapInterface;
    int m_bOpenFailed;
    CStunClient* m_pClient;
    EventHandler* m_pEventHandler;
    // Reused for every frame read: no allocation or clearing per frame.
    CBiDirectionBuffer* m_pFrame;
    FrameSink m_sink;
    void* m_sinkContext;

    static unsigned char m_logID;
};

#endif
