// Server contact through the index service: entering the no-server status, starting the
// index query and the way back when it cannot start (its hand-back is part of the login).
#include "CStunClient.h"

#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "CTimerEvent.h"

#include <ace/Guard_T.h>

#include <cstdio>

void CStunClient::ServerQuit()
{
    printf("Entering CStunClient::ServerQuit to contact index server\n");
    // With 1 the step rule does not call back into here.
    if (change_status(RX_SERVER_QUIT_EVENT, 1) != 0) {
        printf("change_status failed in function (current status:%d)\n", getStatus());
        return;
    }
    ContactIndexServer();
}

void CStunClient::ContactIndexServer()
{
    printf("ContactIndexServer\n");
    if (m_bStop)
        return;
    if (m_pIndexClient && m_pIndexClient->isRunning()) {
        printf("Contacting index server is in progress!\n");
        return;
    }
    printf("Try to contact index server to get a new server address!\n");
    m_routeTables.Stop();

    // Its query has handed back (or reported its failure): the delete waits at most for the
    // last steps of that hand-back, which needs the client lock no more.
    delete m_pIndexClient;
    m_pIndexClient = nullptr;

    if (m_pLoginTimer) {
        if (m_pTimerQueue)
            m_pTimerQueue->del_Timer(m_pLoginTimer);
        m_pLoginTimer = nullptr;
        printf("ContactIndexServer: login timer deleted (current status:%d)\n", getStatus());
    }

    CClientConfigFile* cfg = GetConfigFile();
    if (!cfg)
        return;
    m_pIndexClient = new CIndexClient(this, cfg->getIndexSrvAddr(), cfg->getIndexSrvAddr2(),
                                      cfg->getIndexSrvTimerOut());
    m_routeTables.DelGataWay("0.0.0.0");

    if (m_pIndexClient->StartQueryThread() == -1)
        IndexContactNotStarted();
}

void CStunClient::IndexQueryNotStarted()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    if (m_pIndexClient)
        m_pIndexClient->ClearRunningFlag();
    IndexContactNotStarted();
}

void CStunClient::IndexContactNotStarted()
{
    if (change_status(RX_INDEX_FAILED_EVENT, 0) != 0)
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
    printf("add timer for ReLoginThread\n");
    if (m_pTimerQueue)
        m_pTimerQueue->add_Timer(10000, ReLogin_CB, this, ONE_SHOT_TIMER);
}
