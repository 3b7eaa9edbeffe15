#pragma once
// The launcher's only window: a borderless, skinned pop-up that shows the
// progress of an update.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/font.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "window/ButtonST.h"
#include "window/Image.h"
#include "window/ProgressPainter.h"

class CQuorvinDlg final : private platform::WindowEvents {
public:
    // Controls of the dialog template.
    static constexpr int IDC_PROGRESS = 1000;  // standard progress bar, always hidden
    static constexpr int IDC_STATUS = 1002;    // holder of the status line
    static constexpr int IDC_COUNTER = 1003;   // holder of the counter line
    static constexpr int IDC_START = 3;        // start command (hidden button)
    static constexpr int IDC_CLOSE = 4;        // close command (hidden button)

    CQuorvinDlg();
    ~CQuorvinDlg();
    CQuorvinDlg(const CQuorvinDlg&) = delete;
    CQuorvinDlg& operator=(const CQuorvinDlg&) = delete;

    // Creates the window, runs it until it closes and destroys it. Returns the
    // EndDialog result, or -1 when the window could not be created or a quit
    // message ended it.
    int DoModal();

    // The parts of DoModal, for callers that look at the window in between:
    // Create makes the window and initialises it; RunModalLoop runs it.
    bool Create();
    int RunModalLoop();
    void DestroyWindow();

    platform::WindowHandle GetSafeHwnd() const;
    const platform::Window* GetWindow() const { return m_window.get(); }

    // Ends the modal loop with `result`.
    void EndDialog(int result);

    // WM_UPDATE_NOTIFY: shows what the message brings and takes over its
    // payload, as its code says. Always 0.
    long OnUpdateNotify(const platform::PostedMessage& message);
    // Command 3.
    void OnStartCommand();
    // The end of a download (code 6): once the worker has ended, the update
    // pipeline's step for the downloaded key runs.
    void OnDownloadDone(std::unique_ptr<std::string> result);

    // Writes the text members into their controls.
    void UpdateData();

    std::wstring m_strStatus;   // exchanged with control 1002
    std::wstring m_strCounter;  // exchanged with control 1003
    int m_nProgressMin = 0;
    int m_nProgressMax = 0;
    CButtonST m_btnStart;
    CButtonST m_btnClose;
    std::unique_ptr<CProgressPainter> m_pProgressPainter;  // the drawn progress bar

private:
    bool OnInitDialog();
    // Puts a new text into a text member the way the status handler does:
    // the holder control is hidden, shown and hidden again.
    void ShowText(int control, std::wstring& member, const std::wstring& text);

    void OnPaint() override;
    void OnPosted(const platform::PostedMessage& message) override;
    void OnCommand(int id) override;

    platform::Surface m_hIcon;  // icon 128
    CImage m_imgBackground;     // bitmap 155, reloaded at every paint
    std::unique_ptr<platform::Window> m_window;
    // The font of the drawn status and counter lines.
    std::unique_ptr<platform::Font> m_font;
};
