/*
 * Turns the numbered login events and errors into a callback or into the end of a blocking wait.
 * The observers share one mediator pointer, filled in through the interface holder, and read the
 * last server result from it. In a blocking wait the observer registers itself with the mediator
 * and pumps the engine, and the operations completed there call back into its event and error
 * handlers, which store a result and clear the waiting flag that the loop tests.
 */
#include "libzqclientlogin/zqloginobserver.h"

#include <algorithm>

#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqtcp/izqtcpengine.h"
#include "platform/clock/clock.h"

namespace {

// May be null, so the code here tests it before each use.
IZQLoginMediator* s_MediatorP = nullptr;
CZQInterfaceHolder<IZQLoginMediator> s_MediatorHolder("IZQLoginMediator.Default", &s_MediatorP, 1);

struct NamedNumber
{
    int m_Number;
    const char* m_Name;
};

// The numbers have gaps (2 to 4, 10, 12, 13 and 30), so a row's position is not its number and the
// table must be searched. Each row has to stay in step with the enum in the header.
const NamedNumber s_EventNames[] = {
    {0, "ZQLOGINEVENT_AUTHCONNECTED"},         {1, "ZQLOGINEVENT_AUTHDISCONNECTED"},
    {5, "ZQLOGINEVENT_AUTHENTICATED"},         {6, "ZQLOGINEVENT_LISTSRECEIVED"},
    {7, "ZQLOGINEVENT_DELETECHARACTERSENT"},   {8, "ZQLOGINEVENT_CHARACTERDELETED"},
    {9, "ZQLOGINEVENT_LOADCHARACTERSENT"},     {11, "ZQLOGINEVENT_CHARACTERLOADED"},
    {14, "ZQLOGINEVENT_MARGINCONNECTED"},      {15, "ZQLOGINEVENT_MARGINDISCONNECTED"},
    {16, "ZQLOGINEVENT_CERTIFICATEVALID"},     {17, "ZQLOGINEVENT_MARGINCONNECTSENT"},
    {18, "ZQLOGINEVENT_MARGINSESSIONREADY"},   {19, "ZQLOGINEVENT_CLAIMNAMESENT"},
    {20, "ZQLOGINEVENT_NAMECLAIMED"},          {21, "ZQLOGINEVENT_CREATECHARACTERSENT"},
    {22, "ZQLOGINEVENT_CHARACTERCREATED"},     {23, "ZQLOGINEVENT_UDPSESSIONREQUESTED"},
    {24, "ZQLOGINEVENT_UDPSESSIONESTABLISHED"}, {25, "ZQLOGINEVENT_FAILOVERSENT"},
    {26, "ZQLOGINEVENT_FAILOVERDONE"},         {27, "ZQLOGINEVENT_WORLDLISTREQUESTSENT"},
    {28, "ZQLOGINEVENT_WORLDLISTUPDATED"},     {29, "ZQLOGINEVENT_WORLDLISTUNCHANGED"},
    {31, "ZQLOGINEVENT_PELLDOCKCONNECTED"},    {32, "ZQLOGINEVENT_PLAYREQUESTSENT"},
    {33, "ZQLOGINEVENT_PLAYGRANTED"},
};

const NamedNumber s_ErrorNames[] = {
    {0, "ZQLOGINERROR_AUTHCONNECTFAILED"},     {1, "ZQLOGINERROR_AUTHCONNECTIONLOST"},
    {2, "ZQLOGINERROR_AUTHENTICATIONFAILED"},  {4, "ZQLOGINERROR_LOGINREJECTED"},
    {6, "ZQLOGINERROR_MARGINCONNECTFAILED"},   {7, "ZQLOGINERROR_MARGINCONNECTIONLOST"},
    {8, "ZQLOGINERROR_SESSIONREFUSED"},        {9, "ZQLOGINERROR_DELETECHARACTERFAILED"},
    {10, "ZQLOGINERROR_LOADCHARACTERFAILED"},  {11, "ZQLOGINERROR_CLAIMNAMEFAILED"},
    {12, "ZQLOGINERROR_CREATECHARACTERFAILED"}, {13, "ZQLOGINERROR_UDPSESSIONFAILED"},
    {14, "ZQLOGINERROR_FAILOVERFAILED"},       {15, "ZQLOGINERROR_CERTVERIFYFAILED"},
};

// N is deduced from the array, so a new row needs no count changed. Looking up error 4 passes the
// rows for 0, 1 and 2 and returns the name in the fourth row.
template <size_t N>
const char* Find(const NamedNumber (&table)[N], int number)
{
    for (const NamedNumber& n : table)
        if (n.m_Number == number)
            return n.m_Name;
    // A number in a gap, such as error 3, ends here, so callers must test for null before printing
    // the name.
    return nullptr;
}

} // namespace

const char* ZQLoginEventName(int event) { return Find(s_EventNames, event); }
const char* ZQLoginErrorName(int error) { return Find(s_ErrorNames, error); }

IZQLoginMediator* ZQObserverMediator() { return s_MediatorP; }

ZQRESULT IZQLoginObserver::RunNetworkQueue()
{
    return m_EngineP ? m_EngineP->RunCompletedOperationQueue() : ZQ_ERROR;
}

void CZQLoginObserver_PassThrough::OnLoginEvent(int event)
{
    IZQLoginMediator* mediatorP = ZQObserverMediator();
    // Without a mediator the name logged is that of ZQ_OK, which then says nothing about the
    // server.
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQLoginObserver_PassThrough::OnLoginEvent(): Event# %d  ServerResult# %s\n",
           event, CResultNameArrayItem::GetResultName(mediatorP ? mediatorP->GetLastResult() : ZQ_OK));
    // The first argument tells the receiver which number counts. It must be tested first, because
    // the unused one is passed as 0, and 0 is also a real event and a real error.
    if (m_Callback)
        m_Callback(0, event, 0, m_UserP);
}

void CZQLoginObserver_PassThrough::OnLoginError(int error)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQLoginObserver_PassThrough::OnLoginError(): Error# %d\n", error);
    if (m_Callback)
        m_Callback(1, 0, error, m_UserP);
}

void CZQEvilBlockingLoginObserver::OnLoginEvent(int event)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQEvilBlockingLoginObserver::OnLoginEvent(): Event# %d\n", event);
    // Other events, and those that come while no wait is running, are only logged.
    if (m_Waiting && event == m_AwaitedEvent)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
               "CZQEvilBlockingLoginObserver::OnLoginEvent(): Got event we're waiting for!\n");
        m_Result = ZQ_OK;
        m_Waiting = false;
    }
}

void CZQEvilBlockingLoginObserver::OnLoginError(int error)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQEvilBlockingLoginObserver::OnLoginError(): Error# %d\n", error);
    // Kept until the next error; neither a new wait nor a time-out resets it, so it describes a
    // wait only if that wait ended through this method.
    m_LastError = error;
    IZQLoginMediator* mediatorP = ZQObserverMediator();
    m_Result = mediatorP ? mediatorP->GetLastResult() : ZQ_ERROR;
    m_Waiting = false;
}

ZQRESULT CZQEvilBlockingLoginObserver::WaitForEvent(int event, bool logPumps)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQEvilBlockingLoginObserver::WaitForEvent(): Waiting for event# %d\n",
           event);
    IZQLoginMediator* mediatorP = ZQObserverMediator();
    // Only what the wait added is removed again: a registration from before it stays.
    const bool added = mediatorP && mediatorP->AddObserver(this) == 0;
    // Set before the first pump, because the awaited event can be delivered inside it. An event
    // that came before this point is not remembered.
    m_AwaitedEvent = event;
    m_Waiting = true;
    m_Result = ZQ_OK;
    // A negative time-out counts as zero; 2.5 seconds gives 2500 ms.
    const uint64_t limitMs = uint64_t(std::max(0.0f, m_TimeoutSeconds) * 1000.0f);
    const uint64_t start = zqplatform::GetTickCount64();
    while (m_Waiting)
    {
        const uint64_t elapsed = zqplatform::GetTickCount64() - start;
        // The comparison is strict, so a pass that starts exactly at the limit still pumps once
        // more.
        if (elapsed > limitMs)
        {
            m_Result = ZQLO_SERVERREQUESTTIMEDOUT;
            break;
        }
        if (mediatorP)
            mediatorP->UpdatePelldockClient();
        if (m_EngineP)
        {
            // The handlers can run inside this call and change m_Waiting and m_Result.
            m_EngineP->RunCompletedOperationQueue();
            if (logPumps && g_VerboseVar.GetValue() >= 7)
                ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                       "CZQEvilBlockingLoginObserver::WaitForEvent(): Emptied completed op queue.\n");
        }
        // Skips the sleep once a handler has ended the wait.
        if (!m_Waiting)
            break;
        // Sleeps until operations arrive (or a short slice, to see the time-out).
        const uint32_t slice = uint32_t(std::min<uint64_t>(limitMs - std::min(limitMs, elapsed) + 1, 100));
        // With queue threads, or with no engine, the wait is a plain sleep of at most 10 ms, so
        // the flag is polled again soon.
        if (m_EngineP && m_EngineP->GetNumQueueThreads() == 0)
            m_EngineP->WaitForCompletedOps(slice);
        else
            zqplatform::Sleep(std::min<uint32_t>(slice, 10));
    }
    // Still set after a time-out; clearing it keeps a late event from being taken as the awaited
    // one.
    m_Waiting = false;
    // True only if the mediator was not null, so no second test is needed.
    if (added)
        mediatorP->RemoveObserver(this);
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
           "CZQEvilBlockingLoginObserver::WaitForEvent(): Done waiting for event# %d, result = %s.\n", event,
           CResultNameArrayItem::GetResultName(m_Result));
    return m_Result;
}
