// The process-wide writer of the shared-memory log: a ring of short levelled text records in
// a System V segment that a separate viewer follows. It is not the client's diagnostics
// channel (that is standard output); module registration here records nothing.
#ifndef PLSHMLOGMANAGER_H
#define PLSHMLOGMANAGER_H

// Path whose ftok key (project id 0) names the segment; "/var/run/stunclient" by default.
// The file must exist for a segment to be made. Change it only before the first getInst()
// (setShmLogKeyPath does that safely); the pointed-to text must outlive the process' use of it.
extern char* g_PLSHM_LOG_PATH;
// Size of the segment in bytes, header included: 10 MiB. Read by the first getInst() only.
extern int g_PLSHM_DEFAULT_BUFFER_SIZE;

enum ENUM_PLLOG_LEVEL {
    PLLOG_LEVEL_TRACE = 0,
    PLLOG_LEVEL_DEBUG = 1,
    PLLOG_LEVEL_INFO = 2,
    PLLOG_LEVEL_WARN = 3,
    PLLOG_LEVEL_ERROR = 4,
    PLLOG_LEVEL_FATAL = 5
};

// Points the writer at another key file. Returns false, and changes nothing, once the
// manager exists (its segment is already chosen). `path` is not copied: keep it alive.
// Test programs call it first thing so that they never clear a running client's log.
bool setShmLogKeyPath(char* path);

class IPLLOGManager {
public:
    // The single manager; the first call (from any thread, exactly once) creates it and
    // creates or re-creates and clears the segment. Never null; never deleted.
    static IPLLOGManager* getInst();

    // Registers nothing: answers 255, the id of no module. Logging classes call it from
    // their constructors while their static id is 255.
    virtual unsigned char createLog(const char* name, unsigned char level) = 0;
    // Id of a registered module; 255 for a null, empty or unknown name.
    virtual unsigned char findLogger(const char* name) = 0;
    // Does nothing; false.
    virtual bool prePushLog(unsigned char id, int level) = 0;
    // Writes one record (file and line are not kept). False without a segment, for an id not
    // below the header's module count, a level below the module's level or a disabled module.
    virtual bool pushLog(unsigned char id, int level, const char* file, int line,
                         const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 6, 7)))
#endif
        = 0;
    // Stores the default level and applies it to every registered module entry; true.
    virtual bool setDefaultLogLevel(ENUM_PLLOG_LEVEL level) = 0;
    // Does nothing; false.
    virtual bool setLogLevel(unsigned char id, ENUM_PLLOG_LEVEL level) = 0;
    // Flag setters and getters of one module entry in the shared header; false without a
    // segment or for an id not below the module count. They take no lock.
    virtual bool enableLog(unsigned char id, bool on) = 0;
    virtual bool isLogEnable(unsigned char id) = 0;
    virtual bool enableFileLine(unsigned char id, bool on) = 0;
    virtual bool enableThreadID(unsigned char id, bool on) = 0;
    virtual bool isFileLineEnable(unsigned char id) = 0;
    virtual bool isThreadIDEnable(unsigned char id) = 0;

protected:
    virtual ~IPLLOGManager() {}
};

#endif
