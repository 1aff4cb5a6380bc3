#include "launcher/launcherpanels.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "launcher/launcherapp.h"
#include "launcher/launcherstrings.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "platform/clock/clock.h"

using namespace zqplatform;

namespace {

constexpr float kSecondsPerCharacter = 0.02f;
constexpr size_t kInputMax = 31;
const ZQFont kPanelFont{"Lucida Sans Unicode", 16, 700};
constexpr COLORREF kConsoleText = RGB(82, 198, 87);
constexpr COLORREF kConsoleField = RGB(6, 33, 7);

// The last lines of a text that fit a height, so the newest stay in sight.
std::string LastLines(const std::string& text, int height, int lineHeight)
{
    int fit = lineHeight > 0 ? height / lineHeight : 0;
    if (fit <= 0)
        return std::string();
    size_t at = text.size();
    int lines = 1;
    while (at > 0)
    {
        size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos)
            return text;
        if (++lines > fit)
            return text.substr(nl + 1);
        at = nl;
    }
    return text;
}

} // namespace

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

// ---- Console -------------------------------------------------------------------------------------

CPlainConsole::~CPlainConsole()
{
    Detach();
}

bool CPlainConsole::Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP)
{
    m_ownerP = ownerP;
    if (!ownerP || !CreateChild(dynamic_cast<CZQWnd*>(ownerP), ZQRect::FromSize(x, y, width, height), ""))
        return false;
    // The window shows it when its state wants it.
    ShowWindow(ZQ_SW_HIDE);
    return true;
}

bool CPlainConsole::Print(const std::string& text)
{
    if (!IsCreated())
        return false;
    m_pending += text;
    return true;
}

void CPlainConsole::PrintBanner()
{
    Print(LoadLauncherString(102));
    Print("\n");
    time_t now = static_cast<time_t>(GetSystemTimeMs() / 1000);
    struct tm local;
    char text[128] = {};
    if (localtime_r(&now, &local) && strftime(text, sizeof(text), "%c", &local) == 0)
        text[0] = 0;
    Print(text);
    Print("\n\n");
}

void CPlainConsole::Clear()
{
    m_displayed.clear();
    m_pending.clear();
    m_input.clear();
    m_promptState = CONSOLE_IDLE;
    Invalidate();
}

void CPlainConsole::SetPromptState(int state)
{
    if (state == m_promptState)
        return;
    Print("\n");
    m_input.clear();
    m_promptState = state;
    switch (state)
    {
    case CONSOLE_IDLE: Detach(); break;
    case CONSOLE_NAMEPROMPT:
        m_accountName.clear();
        Print(std::string(LoadLauncherString(151)) + " ");
        if (g_LauncherStart.m_quickUser[0])
        {
            for (const char* cP = g_LauncherStart.m_quickUser; *cP; ++cP)
                OnConsoleChar(static_cast<unsigned char>(*cP));
            g_LauncherStart.m_quickUser[0] = 0;
            OnConsoleChar(ZQ_VK_RETURN);
        }
        break;
    case CONSOLE_PASSWORDPROMPT:
        Print(std::string(LoadLauncherString(152)) + " ");
        if (g_LauncherStart.m_quickPassword[0])
        {
            for (const char* cP = g_LauncherStart.m_quickPassword; *cP; ++cP)
                OnConsoleChar(static_cast<unsigned char>(*cP));
            g_LauncherStart.m_quickPassword[0] = 0;
            OnConsoleChar(ZQ_VK_RETURN);
        }
        break;
    case CONSOLE_AUTHENTICATING:
        Print("\n");
        Print(LoadLauncherString(156));
        break;
    default: break;
    }
}

void CPlainConsole::OnConsoleChar(unsigned code)
{
    if (m_promptState != CONSOLE_NAMEPROMPT && m_promptState != CONSOLE_PASSWORDPROMPT)
        return;
    bool password = m_promptState == CONSOLE_PASSWORDPROMPT;
    if (code == ZQ_VK_RETURN || code == ZQ_VK_TAB)
    {
        if (!password)
        {
            if (m_input.empty())
                return;
            m_accountName = m_input;
            SetPromptState(CONSOLE_PASSWORDPROMPT);
        }
        else
            SubmitLogin();
        return;
    }
    if (code == ZQ_VK_BACK)
    {
        if (!m_input.empty())
        {
            m_input.pop_back();
            if (!m_pending.empty())
                m_pending.pop_back();
            else if (!m_displayed.empty())
                m_displayed.pop_back();
            Invalidate();
        }
        return;
    }
    if (code < 32 || code > 255 || m_input.size() >= kInputMax || (!password && m_input.empty() && isspace(code)))
        return;
    m_input += static_cast<char>(code);
    Print(password ? "*" : std::string(1, static_cast<char>(code)));
}

void CPlainConsole::SubmitLogin()
{
    IZQLoginMediator* mediatorP = m_ownerP ? m_ownerP->GetMediator() : nullptr;
    bool sent = false;
    if (mediatorP)
    {
        CZQLoginObserver_PassThrough& observer = m_ownerP->GetLoginObserver();
        PointLoginObserver(observer, &CPlainConsole::OnLoginResult, this);
        if (!m_observerAttached)
        {
            mediatorP->AddObserver(&observer);
            m_observerAttached = true;
        }
        ZQLoginCredentials credentials{};
        std::string name = m_accountName;
        while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        size_t first = 0;
        while (first < name.size() && isspace(static_cast<unsigned char>(name[first])))
            ++first;
        strncpy(credentials.UserName, name.c_str() + first, sizeof(credentials.UserName) - 1);
        strncpy(credentials.Password, m_input.c_str(), sizeof(credentials.Password) - 1);
        sent = ZQ_SUCCEEDED(mediatorP->Login(&credentials));
    }
    if (sent)
        SetPromptState(CONSOLE_AUTHENTICATING);
    else
    {
        Print("\n\n");
        Print(LoadLauncherString(180));
        Print("\n");
        SetPromptState(CONSOLE_NAMEPROMPT);
    }
}

void CPlainConsole::OnLoginResult(int isError, int event, int error, void* userP)
{
    CPlainConsole* selfP = static_cast<CPlainConsole*>(userP);
    if (!selfP || selfP->m_promptState != CONSOLE_AUTHENTICATING)
        return;
    if (isError)
    {
        const char* nameP = ZQLoginErrorName(error);
        selfP->Print("\n\n");
        selfP->Print(nameP ? nameP : "login error");
        selfP->Print("\n");
        selfP->SetPromptState(CONSOLE_NAMEPROMPT);
        return;
    }
    if (event == ZQLOGINEVENT_AUTHENTICATED)
    {
        selfP->Detach();
        selfP->m_promptState = CONSOLE_IDLE;
        if (selfP->m_ownerP)
            selfP->m_ownerP->OnEvent(7);
    }
}

void CPlainConsole::Detach()
{
    if (!m_observerAttached || !m_ownerP)
        return;
    if (IZQLoginMediator* mediatorP = m_ownerP->GetMediator())
        mediatorP->RemoveObserver(&m_ownerP->GetLoginObserver());
    m_observerAttached = false;
}

void CPlainConsole::Update(float dt)
{
    // Text printed while nothing was being typed starts here, however long the window rested
    // before it came.
    if (m_typingIdle)
        dt = 0;
    m_typingRemainder += dt;
    int n = static_cast<int>(m_typingRemainder / kSecondsPerCharacter);
    m_typingRemainder -= static_cast<float>(n) * kSecondsPerCharacter;
    if (n > 0 && !m_pending.empty())
    {
        size_t take = std::min<size_t>(static_cast<size_t>(n), m_pending.size());
        m_displayed += m_pending.substr(0, take);
        m_pending.erase(0, take);
        Invalidate();
    }
    if (m_pending.empty())
        m_typingRemainder = 0;
    m_typingIdle = m_pending.empty();
    if (m_promptState == CONSOLE_AUTHENTICATING && m_ownerP)
        m_ownerP->PumpNetwork();
}

float CPlainConsole::GetNextUpdateDelay() const
{
    if (m_pending.empty())
        return -1;
    return m_typingIdle ? 0 : std::max(kSecondsPerCharacter - m_typingRemainder, 0.0f);
}

void CPlainConsole::OnPaint(CZQDC& dc)
{
    ZQRect r = GetClientRect();
    dc.FillSolidRect(r, kConsoleField);
    ZQRect text{r.left + 4, r.top + 2, r.right - 4, r.bottom - 2};
    dc.DrawText(LastLines(m_displayed + "_", text.Height(), kPanelFont.m_height + 2), text, kConsoleText, kPanelFont);
}

// ---- World list ----------------------------------------------------------------------------------

bool CPlainWorldList::Create(int x, int y, int width, int height, ILauncherPanelOwner* ownerP)
{
    m_ownerP = ownerP;
    if (!ownerP || !CreateChild(dynamic_cast<CZQWnd*>(ownerP), ZQRect::FromSize(x, y, width, height), ""))
        return false;
    ShowWindow(ZQ_SW_HIDE);
    return true;
}

void CPlainWorldList::Fill()
{
    m_rows.clear();
    m_selected = -1;
    IZQLoginMediator* mediatorP = m_ownerP ? m_ownerP->GetMediator() : nullptr;
    if (!mediatorP)
        return;
    int worlds = mediatorP->GetWorldCount();
    int characters = mediatorP->GetCharacterCount();
    for (int w = 0; w < worlds; ++w)
    {
        const char* worldP = mediatorP->GetWorldName(static_cast<uint32_t>(w));
        std::string world = worldP ? worldP : "";
        m_rows.push_back(SRow{w, -1, world});
        for (int c = 0; c < characters; ++c)
        {
            const char* ofP = mediatorP->GetCharacterWorldName(static_cast<uint32_t>(c));
            const char* nameP = mediatorP->GetCharacterName(static_cast<uint32_t>(c));
            if (ofP && world == ofP)
                m_rows.push_back(SRow{w, c, std::string("    ") + (nameP ? nameP : "")});
        }
    }
    Invalidate();
}

void CPlainWorldList::SelectRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return;
    m_selected = row;
    if (m_ownerP)
        m_ownerP->OnEvent(m_rows[static_cast<size_t>(row)].m_character < 0 ? 16 : 17);
    Invalidate();
}

bool CPlainWorldList::GetSelection()
{
    if (m_selected < 0 || m_selected >= static_cast<int>(m_rows.size()))
        return false;
    const SRow& row = m_rows[static_cast<size_t>(m_selected)];
    theApp.m_selectedWorld = row.m_world;
    theApp.m_selectedCharacter = row.m_character;
    return true;
}

bool CPlainWorldList::SelectCharacterByName(const char* nameP)
{
    IZQLoginMediator* mediatorP = m_ownerP ? m_ownerP->GetMediator() : nullptr;
    if (!mediatorP || !nameP)
        return false;
    for (size_t i = 0; i < m_rows.size(); ++i)
    {
        const SRow& row = m_rows[i];
        const char* characterP =
            row.m_character >= 0 ? mediatorP->GetCharacterName(static_cast<uint32_t>(row.m_character)) : nullptr;
        if (characterP && strcasecmp(characterP, nameP) == 0)
        {
            SelectRow(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

void CPlainWorldList::DeleteSelectedCharacter()
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CPlainWorldList: deleting a character is not offered by this list\n");
}

void CPlainWorldList::OnLoginEvent(int isError, int event, int)
{
    if (isError)
        return;
    if (event == ZQLOGINEVENT_WORLDLISTUPDATED || event == ZQLOGINEVENT_LISTSRECEIVED)
        Fill();
    else if (event == ZQLOGINEVENT_PLAYGRANTED && m_ownerP)
    {
        // The operator granted the session Play asked for: the window ends as on quitting, and the
        // main thread starts the game.
        g_LauncherStart.m_play = true;
        m_ownerP->OnEvent(2);
    }
}

void CPlainWorldList::OnPaint(CZQDC& dc)
{
    ZQRect r = GetClientRect();
    dc.FillSolidRect(r, kConsoleField);
    int lineHeight = kPanelFont.m_height + 4;
    for (size_t i = 0; i < m_rows.size(); ++i)
    {
        ZQRect line = ZQRect::FromSize(r.left, r.top + 2 + static_cast<int>(i) * lineHeight, r.Width(), lineHeight);
        if (static_cast<int>(i) == m_selected)
            dc.FillSolidRect(line, RGB(30, 90, 32));
        ZQRect text{line.left + 4, line.top, line.right - 4, line.bottom};
        dc.DrawText(m_rows[i].m_text, text, kConsoleText, kPanelFont);
    }
}

void CPlainWorldList::OnLButtonDown(ZQPoint p)
{
    SelectRow((p.y - 2) / (kPanelFont.m_height + 4));
}
