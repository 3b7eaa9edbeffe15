#include "window/QuorvinDlg.h"

#include <cstdio>
#include <string>

#include "base/TextFormat.h"
#include "setup/DesktopShortcut.h"
#include "transfer/FileDownloader.h"
#include "transfer/ZipExtractor.h"
#include "update/StatusChannel.h"
#include "update/UpdateManager.h"
#include "window/WindowShape.h"
#include "window/resource.h"

namespace {

// Dialog units of the template to pixels. The template font, 9 points at 96
// dots per inch, gives 6 x 12 pixels per 4 x 8 dialog units.
constexpr int DluX(int units) {
    // Integer division drops the fraction: 294 units become 441 pixels, and 249 become 373.
    return units * 6 / 4;
}
constexpr int DluY(int units) {
    return units * 12 / 8;
}

constexpr platform::Rect DluRect(int x, int y, int width, int height) {
    return {DluX(x), DluY(y), DluX(width), DluY(height)};
}

// The window's size once initialised, before the background picture sets its own.
constexpr int kInitialWidth = 511;
constexpr int kInitialHeight = 212;

constexpr int kTextPixels = 16;
constexpr platform::Pixel kTextColour = platform::MakePixel(224, 175, 98);
// The background colour of a fresh drawing context; it shows only where the
// background picture cannot be loaded.
constexpr platform::Pixel kFillColour = platform::MakePixel(255, 255, 255);
constexpr int kStatusX = 181;
constexpr int kStatusY = 156;
constexpr int kCounterX = 220;
constexpr int kCounterY = 220;

constexpr platform::Rect kTrack = {50, 180, 468, 25};
// The fill lies two pixels inside the track on every side: 468 - 464 and 25 - 21 both leave 4,
// shared by two edges.
constexpr platform::Rect kFill = {52, 182, 464, 21};

constexpr platform::Pixel kButtonTransparent = platform::MakePixel(255, 255, 255);

}  // namespace

CQuorvinDlg::CQuorvinDlg() : m_hIcon(LoadIconResource(IDR_MAINFRAME)) {}

// After DoModal the window is already gone and DestroyWindow resets an empty pointer. A caller
// that used Create directly has its window closed here, after the three shared instances are
// released.
CQuorvinDlg::~CQuorvinDlg() {
    CFileDownloader::ReleaseInstance();
    CZipExtractor::ReleaseInstance();
    CUpdateManager::ReleaseInstance();
    DestroyWindow();
}

int CQuorvinDlg::DoModal() {
    if (!Create()) {
        return -1;
    }
    const int result = RunModalLoop();
    DestroyWindow();
    return result;
}

bool CQuorvinDlg::Create() {
    std::string error;
    // The template's size, 441 x 199 pixels, is provisional; OnInitDialog replaces it.
    m_window = platform::Window::Create(*this, DluRect(0, 0, 294, 133), &error);
    if (!m_window) {
        // Nothing else can tell the player: there is no window.
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // Dialog template 102; the texts of 1002 and 1003 are placeholders that the
    // data exchange replaces before the window is shown.
    m_window->AddControl(IDC_PROGRESS, platform::ControlKind::Progress, DluRect(26, 58, 248, 14));
    m_window->AddControl(IDC_STATUS, platform::ControlKind::Text, DluRect(32, 88, 249, 19),
                         L"Static");
    m_window->AddControl(IDC_COUNTER, platform::ControlKind::Text, DluRect(116, 125, 78, 8),
                         L"Static");
    m_window->AddControl(IDC_START, platform::ControlKind::Button, DluRect(20, 92, 50, 14));
    m_window->AddControl(IDC_CLOSE, platform::ControlKind::Button, DluRect(244, 7, 50, 14));
    m_window->SetDefaultButton(IDC_START);
    // Runs before Show, so that size, outline and texts are set when the window first appears.
    OnInitDialog();
    m_window->Show();
    return true;
}

int CQuorvinDlg::RunModalLoop() {
    return m_window ? m_window->RunModal() : -1;
}

void CQuorvinDlg::DestroyWindow() {
    m_window.reset();
}

platform::WindowHandle CQuorvinDlg::GetSafeHwnd() const {
    return m_window ? m_window->Handle() : 0;
}

void CQuorvinDlg::EndDialog(int result) {
    if (m_window) {
        m_window->EndModal(result);
    }
}

bool CQuorvinDlg::OnInitDialog() {
    m_font = platform::Font::CreateDefault(kTextPixels);
    // On a fresh dialog both text members are empty, so this blanks the "Static" placeholders
    // until the first status text is set below.
    UpdateData();
    CreateDesktopShortcut(L"Quorvin.exe");

    if (!m_hIcon.pixels.empty()) {
        m_window->SetIcon(m_hIcon);
    }
    // Has to come before ApplyWindowShape, which sets the picture's size or, when the picture
    // fails to load, leaves this one standing.
    m_window->SetBounds({0, 0, kInitialWidth, kInitialHeight});
    ApplyWindowShape(*m_window);

    m_btnStart.SetBitmaps(IDB_START_ACTIVE, kButtonTransparent, IDB_START, kButtonTransparent);
    // These bounds are pixels, not dialog units, and replace the place given in Create.
    m_window->SetControlBounds(IDC_START, {20, 160, 84, 33});
    m_window->ShowControl(IDC_START, false);
    m_btnClose.SetBitmaps(IDB_CLOSE_ACTIVE, kButtonTransparent, IDB_CLOSE, kButtonTransparent);
    m_window->SetControlBounds(IDC_CLOSE, {468, 1, 40, 44});
    m_window->ShowControl(IDC_CLOSE, false);

    m_strStatus = L"点击开始, 进行更新";
    m_strCounter.clear();

    // The range matches the percent that NOTIFY_PROGRESS brings, so the value goes into the
    // control unscaled.
    m_nProgressMax = 100;
    m_nProgressMin = 0;
    m_window->SetProgressRange(IDC_PROGRESS, m_nProgressMin, m_nProgressMax);
    m_window->SetProgressStep(IDC_PROGRESS, 1);
    m_window->SetProgressPos(IDC_PROGRESS, m_nProgressMin);
    m_window->ShowControl(IDC_PROGRESS, false);

    UpdateData();

    // The check is given the window's handle, so it starts only once the window exists and the
    // first texts are in their controls.
    CUpdateManager::GetInstance()->BeginCheck(GetSafeHwnd());
    // Until this is set, OnPaint draws no bar and NOTIFY_PROGRESS skips the drawn value; both test
    // the pointer.
    m_pProgressPainter = std::make_unique<CProgressPainter>();
    return true;
}

// Copies one way only, from members to controls. OnPaint takes its texts from the controls, so a
// changed member is not drawn before this has run.
void CQuorvinDlg::UpdateData() {
    m_window->SetControlText(IDC_STATUS, m_strStatus);
    m_window->SetControlText(IDC_COUNTER, m_strCounter);
}

// Changes only the member; the text reaches its control through the UpdateData at the end of
// OnUpdateNotify. The control ends hidden because OnPaint draws the text itself.
void CQuorvinDlg::ShowText(int control, std::wstring& member, const std::wstring& text) {
    m_window->ShowControl(control, false);
    member = text;
    m_window->ShowControl(control, true);
    m_window->ShowControl(control, false);
}

long CQuorvinDlg::OnUpdateNotify(const platform::PostedMessage& message) {
    switch (message.param) {
        case NOTIFY_STATUS_TEXT: {
            // Takes ownership of the posted string, so it is freed on leaving this case even when
            // it is empty and the old status stays.
            const std::unique_ptr<std::wstring> text(static_cast<std::wstring*>(message.payload));
            if (text && !text->empty()) {
                ShowText(IDC_STATUS, m_strStatus, *text);
            }
            break;
        }
        case NOTIFY_ERROR_CODE:
            ShowText(IDC_STATUS, m_strStatus, FormatText(L"错误码： %d", {NotifyNumber(message)}));
            break;
        case NOTIFY_TRANSFER_STATE:
            break;
        case NOTIFY_PROGRESS: {
            const std::int32_t percent = NotifyNumber(message);
            if (m_window->HasControl(IDC_PROGRESS)) {
                m_window->SetProgressPos(IDC_PROGRESS, percent);
            }
            if (m_pProgressPainter) {
                // Zero is drawn as 1, which keeps a sliver of the bar visible from the start: 1 *
                // 464 / 100 = 4 pixels.
                m_pProgressPainter->m_nValue = percent == 0 ? 1 : percent;
            }
            break;
        }
        case NOTIFY_COUNTER_TEXT:
            ShowText(IDC_COUNTER, m_strCounter, CounterText(message));
            break;
        case NOTIFY_DOWNLOAD_DONE:
            OnDownloadDone(
                std::unique_ptr<std::string>(static_cast<std::string*>(message.payload)));
            break;
        default:
            break;
    }
    UpdateData();
    return 0;
}

void CQuorvinDlg::OnDownloadDone(std::unique_ptr<std::string> result) {
    if (!result) {
        return;
    }
    // The next download may only be asked for once the worker has ended; until
    // then the result goes round the queue again.
    if (CFileDownloader::GetInstance()->IsDownloading()) {
        PostDownloadResult(GetSafeHwnd(), *result);
        return;
    }
    CUpdateManager* manager = CUpdateManager::GetInstance();
    // An item that failed at one place is fetched from the next one its
    // manifest or the build names; the failure shows once every place failed.
    if (result->empty() && manager->TryNextPlace()) {
        return;
    }
    std::wstring text = L"下载失败";
    if (!result->empty()) {
        text = L"下载成功";
        if (*result == "VERSION_FILE") {
            // A manifest that cannot be trusted ends the check here.
            if (manager->LoadRemoteManifest()) {
                manager->ContinueAfter(*result);
            }
        } else if (CUpdateManager::IsPackageKey(*result)) {
            // The chain goes on once the package is unpacked.
            manager->ExtractPackage(*result);
        } else {
            manager->ContinueAfter(*result);
        }
    }
    // Texts posted during the step above arrive later and win.
    ShowText(IDC_STATUS, m_strStatus, text);
}

void CQuorvinDlg::OnStartCommand() {
    CUpdateManager::GetInstance()->RestartCheck(GetSafeHwnd());
}

// The whole client area is composed off-screen and put on the window at once,
// so that a repaint with every chunk of a download does not flicker.
void CQuorvinDlg::OnPaint() {
    const platform::Rect client = m_window->Bounds();
    platform::Surface buffer(client.width, client.height, kFillColour);

    m_imgBackground.Destroy();
    if (m_imgBackground.LoadFromResource(IDB_BACKGROUND)) {
        // PremultiplyAlpha reads a fourth byte, which a 24-bit picture does not have. The fresh
        // load above also matters: premultiplying the same pixels twice would darken them, 200 at
        // alpha 128 becoming 100 and then 50.
        if (m_imgBackground.GetBPP() == 32) {
            PremultiplyAlphaAll(m_imgBackground);
        }
        m_imgBackground.Draw(buffer, 0, 0,
                             {0, 0, m_imgBackground.GetWidth(), m_imgBackground.GetHeight()});
    }

    // Without a font the two lines are left out and the rest is still painted.
    if (m_font) {
        m_font->DrawText(buffer, kStatusX, kStatusY, m_window->ControlText(IDC_STATUS),
                         kTextColour);
        m_font->DrawText(buffer, kCounterX, kCounterY, m_window->ControlText(IDC_COUNTER),
                         kTextColour);
    }

    if (m_pProgressPainter) {
        const CProgressPainter& painter = *m_pProgressPainter;
        // The track goes first because the fill is blended over it.
        painter.m_imgTrack.Draw(buffer, kTrack.x, kTrack.y, {0, 0, kTrack.width, kTrack.height});
        // Multiplying before dividing keeps the fraction: 50 * 464 / 100 = 232 pixels, where 50 /
        // 100 would give 0. The fill picture is cut at that width, not scaled.
        const int fill_width = painter.m_nValue * kFill.width / 100;
        painter.m_imgFill.Draw(buffer, kFill.x, kFill.y, {0, 0, fill_width, kFill.height});
    }

    m_window->Present(buffer);
}

void CQuorvinDlg::OnPosted(const platform::PostedMessage& message) {
    if (message.message == WM_UPDATE_NOTIFY) {
        OnUpdateNotify(message);
    } else if (message.message == WM_EXTRACT_DONE) {
        // Takes ownership of the job, which lives through FinishExtraction and is freed at the end
        // of this branch.
        const std::unique_ptr<ExtractionJob> job(static_cast<ExtractionJob*>(message.payload));
        CUpdateManager::GetInstance()->FinishExtraction(*job);
    }
}

void CQuorvinDlg::OnCommand(int id) {
    switch (id) {
        case IDC_START:
            OnStartCommand();
            break;
        case IDC_CLOSE:
        // The platform's cancel command shares the close button's path, so both end the loop with
        // the same result.
        case platform::kCancelCommand:
            EndDialog(platform::kCancelCommand);
            break;
        default:
            break;
    }
}
