#pragma once
// What the update chain tells the player on the window's status line, as the
// publisher's players read it. "%s" and "%d" are filled by FormatText.

// A download.
inline constexpr wchar_t kConnectingText[] = L"正在建立网络连接";
inline constexpr wchar_t kConnectedText[] = L"网络连接建立成功, 正在进行下载";
inline constexpr wchar_t kIncompleteText[] =
    L"文件未下载完整, \r\n文件名:%s, 文件大小:%d, 已下载大小:%d";
inline constexpr wchar_t kBusyText[] = L"请等待之前的文件下载完毕, 再进行新的下载";
inline constexpr wchar_t kCheckingText[] = L"正在校验游戏文件, 请稍候";

// The chain.
inline constexpr wchar_t kTooManyManifestsText[] =
    L"版本文件跳转次数过多,\r\n请从官方下载最新客户端";
inline constexpr wchar_t kManifestRefusedText[] = L"版本文件校验失败,\r\n请从官方下载最新客户端";
inline constexpr wchar_t kEntryMissingText[] =
    L"文件配置替换失败, 主键%s,\r\n请从官方下载最新客户端";
inline constexpr wchar_t kEntryOutsideText[] =
    L"文件路径不在游戏目录中, 主键%s,\r\n请从官方下载最新客户端";
inline constexpr wchar_t kUnpackFailedText[] = L"解压失败, 源路径%s, \r\n目标路径%s";
