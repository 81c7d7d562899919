// The client's settings: every key of the settings file with its default, plus the values
// the core keeps beside them (login server, user profile, local addresses, machine code).
// The settings file is only read; defaults and changes live in memory.
#ifndef CCLIENTCONFIGFILE_H
#define CCLIENTCONFIGFILE_H

#include "CConfigFile.h"

#include <cstdint>
#include <string>

class CClientConfigFile : public CConfigFile {
public:
    // The setting "UserKey3" holds a host name with every byte raised by this amount;
    // whatever writes that setting applies StringAdd(host, kUserKey3ByteShift).
    static const char kUserKey3ByteShift = 3;

    // The main and backup index-server host names built into the client.
    static const char kMainIndexSrvHost[];
    static const char kBackupIndexSrvHost[];

    // The first local UDP listen port tried (plus "LocalPortOffset"), and the port from
    // which a failed try gives up.
    static const unsigned kListenPortBase = 19800;
    static const unsigned kListenPortLast = 60000;

    // Loads the settings file at `path` and reads every key. With `overwrite` non-zero the
    // given UserKey1 (when non-null), UserKey2 (unless -1), group, user and password (when
    // non-null) replace the file's values in memory first. A null group, user or password
    // counts as "". With a null or empty path nothing is read: every member keeps its
    // default and nothing is printed. Built on the thread that creates the client.
    CClientConfigFile(const char* path, const char* userKey1, int userKey2, const char* group, const char* user,
                      const char* password, int overwrite);
    ~CClientConfigFile() override;

    // Replaces the profile, empty texts included; the settings in memory stay.
    void SetUserProfile(std::string& group, std::string& user, std::string& password);

    // C-string getters: valid until the member changes.
    const char* getGroupName() const { return m_groupname.c_str(); }
    const char* getUserName() const { return m_username.c_str(); }
    const char* getPassWord() const { return m_passwd.c_str(); }
    const char* getIKeyValue() const { return m_IKeyValue.c_str(); }
    const char* getIndexSrvAddr() const { return m_indexSrvAddr.c_str(); }
    const char* getIndexSrvAddr2() const { return m_indexSrvAddr2.c_str(); }
    const char* getGUILanguage() const { return m_GUILanguage.c_str(); }
    const char* getGUILanguageCfgFile() const { return m_GUILanguageCfgFile.c_str(); }
    static const char* get_VirtualNICID() { return VirtualNICID.c_str(); }
    std::string getBaseDir() const { return m_base_dir; }
    // The third index-server host, the byte shift undone; "" when there is none.
    std::string getIndexSrvAddr3() const;

    int getIndexSrvTimerOut() const { return m_IndexSrvTimerOut; }
    int getHeartBeatTxInterval() const { return m_heartBeatTxInterval; }
    int getHeartBeatToPeersTxInterval() const { return m_heartBeatToPeersTxInterval; }
    int getLoginTimeout() const { return m_loginTimerout; }
    int getEncryptionFlag() const { return m_enable_encrypt; }
    int get_MappingPort() const { return m_MappingPort; }
    int getForceForwardFlag() const { return m_ForceForward; }

    // The login server. Outside the core thread, call these under the client lock.
    const char* getServerAddr() const { return m_serverAddr; }
    unsigned short getServerPort() const { return m_serverPort; }
    // The server address as the socket reads it to send (host byte order), kept beside the
    // text so that every received datagram can be checked against it without parsing; 0 for
    // "0.0.0.0" (no server) and for a text that is no numeric IPv4 address.
    uint32_t getServerIPv4() const { return m_serverIPv4; }
    // Ignores a null or empty text; keeps at most 19 characters.
    void setServerAddr(const char* addr);
    // Also puts the port's decimal text into the in-memory setting "UserKey2".
    void setServerPort(unsigned short port);

    // The first UDP port, from 19800 + "LocalPortOffset" up to 60000, that a socket can
    // bind on the wildcard address; the last port tried when none can.
    unsigned short generateLocalListenPort();

    // "<listen port>,<address of eth0>," ; null when eth0 has no IPv4 address.
    const char* getLocalNICIPList();
    // The IPv4 address of eth0 in network byte order, 0 when there is none. The argument
    // is not used.
    unsigned int getLocalNICIP_U32(unsigned int* unused);
    // Whether `ip` is on the local LAN: always 0.
    int isInSameLan(const char* ip);

    // The MD5 of the machine's identity text as 32 lower-case hexadecimal digits, computed
    // again at every call; valid until the next call.
    const char* getUniqueCode();

    // The settings file is never written: these do nothing.
    int saveSetting(std::string& key, std::string& value);
    int saveAllSetting();

    // The network-interface identifier, shared by the process; each construction sets it.
    static std::string VirtualNICID;

private:
    // Reads every key of the file into the members (the constructor's steps after the
    // path check).
    void readSettings(const char* userKey1, int userKey2, const char* group, const char* user,
                      const char* password, int overwrite);
    // Names on standard error, one line each, what the file holds that the client reads
    // otherwise than it says: a key it does not know, a number setting whose value is not a
    // number or is outside what the setting can mean; each with what the client takes.
    // `fromFile`: the settings as the file gave them, before any default was added.
    void reportDoubtfulSettings(const std::map<std::string, std::string>& fromFile) const;
    std::string readString(const char* key, const char* def) { return getStringConfValue(key, def, nullptr); }
    int readNumber(const char* key, int def) { return getNumberConfValue(key, def, nullptr); }

    unsigned short m_serverPort = 0;
    char m_serverAddr[20] = "0.0.0.0";
    uint32_t m_serverIPv4 = 0;
    std::string m_UserKey1;
    std::string m_IKeyValue;
    std::string m_indexSrvAddr = kMainIndexSrvHost;
    std::string m_indexSrvAddr2 = kBackupIndexSrvHost;
    std::string m_UserKey3;
    int m_IndexSrvTimerOut = 5;
    std::string m_localNICIPList;
    std::string m_groupname;
    std::string m_vendor = "morva";
    std::string m_username;
    std::string m_passwd;
    std::string m_base_dir;
    std::string m_UniqueCode;
    int m_heartBeatTxInterval = 10000;
    int m_heartBeatToPeersTxInterval = 10000;
    int m_loginTimerout = 10000;
    int m_enable_encrypt = 0;
    int m_USE_DHCP_FORCE = 1;
    int m_EnableStaticIP = 0;
    int m_EnableUPNPAutoPortMapping = 1;
    int m_EnableRouteAutoDetect = 1;
    int m_EnablePathAutoSelection = 1;
    int m_MappingPort = 0;
    std::string m_ServerVirtualIP;
    std::string m_DeviceID = "pelto01";
    int m_ShowDebugMsg = 0;
    std::string m_GUILanguageCfgFile;
    std::string m_GUILanguage;
    int m_ForceForward = 0;
};

#endif
