/*
 * Routes login results to whoever listens now: the observer is re-pointed in place, and a static
 * callback turns its user value back into the world list.
 */
#include "launcher/launcherpanels.h"

#include "libzqclientlogin/zqloginobserver.h"

void PointLoginObserver(CZQLoginObserver_PassThrough& observer, ZQLoginObserverCallback callback, void* userP)
{
    // Same object (the mediator may hold it), new receiver.
    observer = CZQLoginObserver_PassThrough(observer.m_EngineP, callback, userP);
}

void CLauncherWorldListBase::OnLoginResult(int isError, int event, int error, void* userP)
{
    if (userP)
        static_cast<CLauncherWorldListBase*>(userP)->OnLoginEvent(isError, event, error);
}
