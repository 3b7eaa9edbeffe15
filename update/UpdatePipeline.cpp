// The update pipeline and its last step.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/FileUtils.h"
#include "base/Report.h"
#include "base/TextFormat.h"
#include "install/InstallRecord.h"
#include "manifest/Certificates.h"
#include "manifest/ManifestReader.h"
#include "manifest/ManifestSignature.h"
#include "manifest/Settings.h"
#include "platform/encoding.h"
#include "platform/module.h"
#include "platform/process.h"
#include "transfer/FileDownloader.h"
#include "transfer/ZipExtractor.h"
#include "update/StatusChannel.h"
#include "update/StatusTexts.h"
#include "update/UpdateManager.h"

namespace {

constexpr char kVersionKey[] = "VERSION_FILE";

// The chain of manifest keys, each with the step that follows it.
constexpr std::pair<std::string_view, std::string_view> kChain[] = {
    {"VERSION_FILE", "LAUNCH_FILE"},
    {"LAUNCH_FILE", "GAME_FILE"},
    {"GAME_FILE", "LAUNCHUP_FILE"},
    {"LAUNCHUP_FILE", "END"},
};

// Surrounding blanks and line ends of a URL read from a file as it stands.
std::string Trimmed(const std::string& text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A manifest's own "VERSION_FILE" entry names the next place to fetch it
// from; fetches beyond this many in one check go round in a circle.
constexpr int kMaxManifestFetches = 5;

// Whether the files that an entry names stay below the program's folder. Only
// the names that are used count: every download's, and the local manifest's.
bool NamesStayInProgramFolder(const ConfigEntry& entry) {
    const auto below = [](const std::string& name) {
        return name.empty() || IsBelowModuleDirectory(MakeModulePath(platform::Widen(name)));
    };
    return below(entry.tempFile) && (entry.key != kVersionKey || below(entry.localFile));
}

// Where the manifest at `url` may be fetched: there, and when that is the
// manifest's URL on one of the build's hosts, on each of the others too.
std::vector<std::string> ManifestPlaces(const std::string& url) {
    const std::vector<std::string>& hosts = ManifestUrls();
    std::vector<std::string> places{url};
    if (std::find(hosts.begin(), hosts.end(), url) != hosts.end()) {
        std::copy_if(hosts.begin(), hosts.end(), std::back_inserter(places),
                     [&url](const std::string& other) { return other != url; });
    }
    return places;
}

// The key that signs the manifests, when the build has one.
std::optional<Ed25519PublicKey> BuiltInPublicKey() {
    if (ManifestPublicKey().empty()) {
        return std::nullopt;
    }
    // The build refuses a malformed key, so this cannot fail; if it did, no
    // manifest could verify, and none would be used.
    return DecodePublicKey(ManifestPublicKey()).value_or(Ed25519PublicKey{});
}

// The serial of a manifest that the build's key has signed; none in a build
// without a key, or when the signature does not verify.
std::optional<std::uint64_t> SignedSerial(const std::string& text) {
    const std::optional<Ed25519PublicKey> key = BuiltInPublicKey();
    if (!key) {
        return std::nullopt;
    }
    const ManifestVerification verification = VerifyManifest(text, *key);
    if (!verification.verified) {
        return std::nullopt;
    }
    return verification.serial;
}

// What the launcher keeps of the keys it trusts, in its folder of the game
// folder; far more than it holds can be.
constexpr wchar_t kKeptKeysName[] = L"keys.txt";
constexpr std::uint64_t kMostKeptKeysBytes = 1 << 20;

std::wstring StateFolder() {
    return GetModuleDirectory() + platform::kPathSeparator + kStateFolderName;
}

std::wstring KeptKeysPath() {
    return StateFolder() + platform::kPathSeparator + kKeptKeysName;
}

std::string ReadKeptKeys() {
    const auto file = platform::File::Open(KeptKeysPath(), platform::File::Mode::Read);
    const std::optional<std::uint64_t> size = file ? file->Size() : std::nullopt;
    if (!size || *size > kMostKeptKeysBytes) {
        return {};
    }
    std::string text(static_cast<std::size_t>(*size), '\0');
    if (file->ReadAt(text.data(), text.size(), 0) != static_cast<std::int64_t>(text.size())) {
        return {};
    }
    return text;
}

// Replaces the kept keys in one step, so that a launcher that is killed
// leaves the old text or the new one.
bool WriteKeptKeys(const std::string& text) {
    const std::wstring folder = StateFolder();
    if (!platform::IsDirectoryNoFollow(folder) && !platform::CreateDirectory(folder)) {
        return false;
    }
    std::wstring temporary;
    auto out = platform::CreateTemporaryFileBeside(KeptKeysPath(), &temporary);
    if (!out) {
        return false;
    }
    const bool saved = out->Write(text.data(), text.size()) && out->Sync() && out->Close() &&
                       platform::RenameReplacing(temporary, KeptKeysPath());
    if (!saved) {
        out.reset();
        platform::DeleteFile(temporary);
    }
    return saved;
}

}  // namespace

bool CUpdateManager::IsPackageKey(const std::string& key) {
    return key == "LAUNCH_FILE" || key == "GAME_FILE";
}

void CUpdateManager::BeginCheck(platform::WindowHandle notifyWnd) {
    m_hNotifyWnd = notifyWnd;
    // What earlier runs left of their temporary files anywhere in the game's
    // folder goes, away from the window's thread: a large game has many
    // folders.
    if (!m_pSweep) {
        try {
            m_pSweep = std::make_unique<CWorkerThread>(
                [this] { SweepStaleTemporaryFilesBelow(GetModuleDirectory(), m_bStopSweep); });
        } catch (const std::system_error&) {
            // Left for the next run.
        }
    }
    m_bExtractFailed = false;
    m_nManifestFetches = 0;
    m_packagesSeen.clear();
    m_currentItem.reset();
    const ConfigEntry* defaults = FindEntry(kVersionKey, m_localEntries);
    if (defaults == nullptr) {
        return;
    }
    // The first fetch goes where the default entry points, which
    // "testconfig.txt" may have changed; the local manifest read next
    // replaces that entry.
    const std::string url = Trimmed(defaults->url);
    const std::string tempFile = defaults->tempFile;
    m_nLocalSerial.reset();
    m_nCheckSerial.reset();
    const std::optional<std::string> local = ReadManifest(defaults->localFile);
    LoadTrustedKeys(local);
    if (local) {
        ParseConfigText(*local, m_localEntries);
        m_nLocalSerial = m_trustedKeys ? m_trustedKeys->SerialOf(*local) : SignedSerial(*local);
    }
    RequestDownload(url, tempFile, kVersionKey);
}

void CUpdateManager::LoadTrustedKeys(const std::optional<std::string>& local) {
    m_trustedKeys.reset();
    const std::optional<RootKeys> roots = RootKeysOf(ManifestRootKeys(), ManifestRootThreshold());
    if (!roots) {
        return;
    }
    // Each is checked from the built-in root: the kept text first, as the
    // installed manifest may be older than the newest manifest accepted.
    m_trustedKeys.emplace(*roots);
    m_keptKeys = ReadKeptKeys();
    m_trustedKeys->Learn(m_keptKeys);
    if (local) {
        m_trustedKeys->Learn(*local);
    }
}

void CUpdateManager::KeepTrustedKeys() {
    const std::string text = m_trustedKeys->KeptText();
    if (text == m_keptKeys) {
        return;
    }
    // The installed manifest carries what the next start needs too, once it
    // is replaced; until then a launcher that could not keep this trusts
    // what it trusted before.
    if (!WriteKeptKeys(text)) {
        Report("the keys that the manifest certified could not be kept in " +
               platform::Narrow(KeptKeysPath()));
        return;
    }
    m_keptKeys = text;
}

void CUpdateManager::RestartCheck(platform::WindowHandle notifyWnd) {
    if (CFileDownloader::GetInstance()->m_pThread) {
        return;
    }
    if (FindRunningProcess(L"Lauch") != 0) {
        return;
    }
    ResetToDefaults();
    BeginCheck(notifyWnd);
}

bool CUpdateManager::RequestDownload(const std::string& url, const std::string& tempFile,
                                     const std::string& key, bool unchanged) {
    if (url.empty() || tempFile.empty()) {
        return false;
    }
    if (key == kVersionKey && ++m_nManifestFetches > kMaxManifestFetches) {
        PostStatusText(m_hNotifyWnd, kTooManyManifestsText);
        return true;
    }
    m_currentItem = CurrentItem{key, tempFile, unchanged, PlacesFor(key, url)};
    StartDownload();
    return true;
}

void CUpdateManager::StartDownload() {
    // Without a window nobody would be told of the download.
    if (m_hNotifyWnd == 0) {
        return;
    }
    const CurrentItem& item = *m_currentItem;
    DownloadRequest request;
    request.url = platform::Widen(item.places[item.place]);
    request.savePath = MakeModulePath(platform::Widen(item.tempFile));
    request.key = item.key;
    request.events = &m_downloadReport;
    request.terms = TermsFor(request, item.unchanged);
    m_downloadReport.SetWindow(m_hNotifyWnd);
    CFileDownloader::GetInstance()->Download(std::move(request));
}

std::vector<std::string> CUpdateManager::PlacesFor(const std::string& key,
                                                   const std::string& url) const {
    if (key == kVersionKey) {
        return ManifestPlaces(url);
    }
    // A mirror's bytes are checked against the manifest's digest like the
    // first place's, so that no mirror can change what is installed; where
    // the manifest gives none, nothing would check them.
    if (!m_remoteDigests.contains(key)) {
        return {url};
    }
    return MirroredUrls(url, m_remoteMirrors);
}

bool CUpdateManager::TryNextPlace() {
    if (!m_currentItem || m_currentItem->place + 1 >= m_currentItem->places.size()) {
        return false;
    }
    CurrentItem& item = *m_currentItem;
    const std::optional<DownloadResult> failed = m_downloadReport.TakeResult();
    ++item.place;
    Report(item.key + " could not be downloaded from " + item.places[item.place - 1] +
           " (error code " + std::to_string(failed ? failed->status : kStatusNoAnswer) +
           "); trying " + item.places[item.place]);
    StartDownload();
    return true;
}

DownloadTerms CUpdateManager::TermsFor(const DownloadRequest& request, bool unchanged) {
    DownloadTerms terms;
    terms.durable = request.key != kVersionKey && !IsPackageKey(request.key);
    // A manifest is read whole into memory at every start: no more than a
    // manifest can be is fetched.
    if (request.key == kVersionKey) {
        terms.check.maxSize = kMaxManifestBytes;
    } else if (const auto digest = m_remoteDigests.find(request.key);
               digest != m_remoteDigests.end()) {
        terms.check.digest = digest->second;
    }
    if (!IsPackageKey(request.key)) {
        return terms;
    }
    // A package unpacks while it arrives, no further than its manifest says
    // it unpacks. One whose manifest stands behind its directory patches the
    // installed files instead, by range, where the server allows. One that
    // did not change is fetched only where its files are not as installed,
    // unless the player asked for every file to be read.
    const auto unpacked = m_remoteUnpackedSizes.find(request.key);
    terms.sink = CZipExtractor::GetInstance()->BeginStream(
        request.savePath, GetModuleDirectory(),
        unpacked == m_remoteUnpackedSizes.end() ? std::nullopt : std::optional(unpacked->second),
        terms.check.digest ? DataCheck::Both : DataCheck::Crc);
    const auto found = m_remoteDirectories.find(request.key);
    const std::optional<FileDigest> directory =
        found == m_remoteDirectories.end() ? std::nullopt : std::optional(found->second);
    const PatchScope scope = m_bRepair   ? PatchScope::Every
                             : unchanged ? PatchScope::Missing
                                         : PatchScope::Update;
    // A full check of an installed package whose files have no digests
    // compares them with the sizes and CRC-32s of its directory; a new
    // version of it comes whole.
    if (terms.check.digest && (directory || (m_bRepair && unchanged))) {
        terms.patch = PatchTerms{
            request.url, GetModuleDirectory(), request.key, *terms.check.digest, directory, scope};
    }
    if (unchanged && !m_bRepair) {
        terms.installed = InstalledCheck{GetModuleDirectory(), directory.has_value()};
    }
    return terms;
}

bool CUpdateManager::LoadRemoteManifest() {
    // Entries are checked only against the digests of their own manifest:
    // nothing of an earlier one stays.
    m_remoteEntries.clear();
    m_remoteDigests.clear();
    m_remoteUnpackedSizes.clear();
    m_remoteDirectories.clear();
    m_remoteMirrors.clear();
    const ConfigEntry* version = FindEntry(kVersionKey, m_localEntries);
    if (version == nullptr) {
        return true;
    }
    const std::optional<std::string> text = ReadManifest(version->tempFile);
    if (!text) {
        return true;
    }
    if (!AcceptRemoteManifest(*text)) {
        return false;
    }
    ParseConfigText(*text, m_remoteEntries);
    return true;
}

std::optional<ManifestVerification> CUpdateManager::VerifySignature(
    const std::string& text, std::optional<CertifiedManifest>* certified, std::string* failure) {
    if (m_trustedKeys) {
        CertifiedManifest checked = m_trustedKeys->Check(text, std::chrono::system_clock::now());
        if (!checked.verified) {
            *failure = checked.failure;
            return std::nullopt;
        }
        ManifestVerification verification = std::move(checked.manifest);
        *certified = std::move(checked);
        return verification;
    }
    const std::optional<Ed25519PublicKey> key = BuiltInPublicKey();
    if (!key) {
        return std::nullopt;
    }
    ManifestVerification verification = VerifyManifest(text, *key);
    if (!verification.verified) {
        *failure = verification.failure;
        return std::nullopt;
    }
    return verification;
}

std::string CUpdateManager::RefusalOf(const ManifestVerification& verification) const {
    if (verification.expires <= std::chrono::system_clock::now()) {
        return "it expired at " + FormatUtcTime(verification.expires);
    }
    if (m_nLocalSerial && verification.serial < *m_nLocalSerial) {
        return "its serial " + std::to_string(verification.serial) +
               " is lower than the installed manifest's " + std::to_string(*m_nLocalSerial);
    }
    if (m_nCheckSerial && verification.serial < *m_nCheckSerial) {
        // A manifest's "VERSION_FILE" entry may name the next one to fetch,
        // never an older one.
        return "its serial " + std::to_string(verification.serial) +
               " is lower than that of the manifest that named it, " +
               std::to_string(*m_nCheckSerial);
    }
    return {};
}

bool CUpdateManager::AcceptRemoteManifest(const std::string& text) {
    std::string failure;
    std::map<std::string, FileDigest> digests;
    std::map<std::string, std::uint64_t> unpackedSizes;
    std::map<std::string, FileDigest> directories;
    std::vector<ManifestMirror> mirrors;
    std::optional<std::uint64_t> serial;
    std::optional<CertifiedManifest> certified;
    if (m_trustedKeys || BuiltInPublicKey()) {
        std::optional<ManifestVerification> verification =
            VerifySignature(text, &certified, &failure);
        if (verification) {
            failure = RefusalOf(*verification);
            serial = verification->serial;
            digests = std::move(verification->digests);
            unpackedSizes = std::move(verification->unpackedSizes);
            directories = std::move(verification->directories);
            mirrors = std::move(verification->mirrors);
        }
    } else {
        Error error;
        if (std::optional<ManifestSigning> signing = ReadManifestSigning(text, &error)) {
            digests = std::move(signing->digests);
            unpackedSizes = std::move(signing->unpackedSizes);
            directories = std::move(signing->directories);
            mirrors = std::move(signing->mirrors);
        } else {
            failure = error.message;
        }
    }
    if (!failure.empty()) {
        // Only the publisher can mend this; the player is told no more than
        // that the update cannot go on.
        Report("the version file could not be verified: " + failure);
        PostStatusText(m_hNotifyWnd, kManifestRefusedText);
        return false;
    }
    if (certified) {
        // From now on the keys of lower versions and the roots before the
        // newest are refused, whether or not this update ends well.
        m_trustedKeys->Adopt(*certified);
        KeepTrustedKeys();
    }
    m_nCheckSerial = serial;
    m_remoteDigests = std::move(digests);
    m_remoteUnpackedSizes = std::move(unpackedSizes);
    m_remoteDirectories = std::move(directories);
    m_remoteMirrors = std::move(mirrors);
    return true;
}

void CUpdateManager::ContinueAfter(const std::string& key) {
    if (key == "END") {
        FinishUpdate();
        return;
    }
    for (const auto& [step, next] : kChain) {
        if (key == step) {
            CheckKey(key, std::string(next));
            return;
        }
    }
}

void CUpdateManager::CheckKey(const std::string& key, const std::string& next) {
    const bool unchanged = IsUnchanged(key);
    if (!ReplaceFromRemote(key)) {
        return;
    }
    const ConfigEntry* adopted = FindEntry(key, m_localEntries);
    // A key is checked again once its download has ended; by then it is
    // unchanged, and the package is not looked at a second time.
    const bool first = IsPackageKey(key) && m_packagesSeen.insert(key).second;
    if (!unchanged && key == kVersionKey && WasJustFetched(*adopted)) {
        // Its download would bring the bytes just verified: the check goes on
        // with them, a round trip sooner.
        ContinueAfter(next);
    } else if (!unchanged) {
        RequestDownload(adopted->url, adopted->tempFile, key);
    } else if (!first || !RequestDownload(adopted->url, adopted->tempFile, key, true)) {
        ContinueAfter(next);
    }
}

bool CUpdateManager::WasJustFetched(const ConfigEntry& manifest) const {
    if (!m_currentItem || m_currentItem->key != kVersionKey) {
        return false;
    }
    const CurrentItem& item = *m_currentItem;
    return item.tempFile == manifest.tempFile && item.places[item.place] == Trimmed(manifest.url);
}

bool CUpdateManager::ReplaceFromRemote(const std::string& key) {
    const ConfigEntry* remote = FindEntry(key, m_remoteEntries);
    if (remote == nullptr) {
        PostStatusText(m_hNotifyWnd, FormatText(kEntryMissingText, {platform::Widen(key)}));
        return false;
    }
    // A manifest names files in the program's folder; any other name could
    // write wherever the player may write.
    if (!NamesStayInProgramFolder(*remote)) {
        PostStatusText(m_hNotifyWnd, FormatText(kEntryOutsideText, {platform::Widen(key)}));
        return false;
    }
    StoreEntryCopy(*remote, m_localEntries);
    return true;
}

void CUpdateManager::ExtractPackage(const std::string& key) {
    const ConfigEntry* entry = FindEntry(key, m_localEntries);
    if (entry == nullptr) {
        ContinueAfter(key);
        return;
    }
    auto job = std::make_unique<ExtractionJob>();
    job->key = key;
    job->archive = MakeModulePath(platform::Widen(entry->tempFile));
    job->folder = GetModuleDirectory();
    std::optional<DownloadResult> result = m_downloadReport.TakeResult();
    // A patch has put every entry in its place already; what an earlier
    // whole download of the package left unpacked is of no more use.
    if (result && result->patched) {
        job->unpacked = *result->patched;
        if (job->unpacked) {
            TryDeleteFile(job->archive);
        }
        FinishExtraction(*job);
        return;
    }
    // Only the download that was just kept, after its check, is unpacked.
    if (result && result->download && result->download->Path() == job->archive) {
        job->package = std::move(result->download);
    }
    ExtractionJob failed = *job;
    const platform::WindowHandle window = m_hNotifyWnd;
    const auto done = [window](std::unique_ptr<ExtractionJob> ended) {
        // The job travels to the window as a message's payload, which the
        // window frees.
        ExtractionJob* const travelling = ended.release();
        if (!platform::PostMessage(window, WM_EXTRACT_DONE, 0, travelling,
                                   [](void* p) { delete static_cast<ExtractionJob*>(p); })) {
            delete travelling;
        }
    };
    if (!CZipExtractor::GetInstance()->BeginUnzip(std::move(job), done)) {
        FinishExtraction(failed);
    }
}

void CUpdateManager::FinishExtraction(const ExtractionJob& job) {
    if (!job.unpacked) {
        m_bExtractFailed = true;
        PostStatusText(m_hNotifyWnd, FormatText(kUnpackFailedText, {job.archive, job.folder}));
    }
    ContinueAfter(job.key);
}

void CUpdateManager::FinishUpdate() {
    const ConfigEntry* version = FindEntry(kVersionKey, m_localEntries);
    // After a package failed to unpack, the old manifest stays, so that the
    // next start downloads again what this one could not install. Each step
    // made what it put into place durable before it ended, so that after a
    // power cut the manifest never claims files that were lost. A manifest
    // that holds what the local one holds is not written again: a start
    // where nothing changed writes nothing.
    if (version != nullptr && !m_bExtractFailed) {
        const std::wstring downloaded = MakeModulePath(platform::Widen(version->tempFile));
        const std::wstring local = MakeModulePath(platform::Widen(version->localFile));
        if (HoldSameBytes(downloaded, local) || TryCopyFile(downloaded, local)) {
            TryDeleteFile(downloaded);
        }
    }
    if (FindRunningProcess(L"Dunvel.exe") != 0) {
        platform::PostMessage(m_hNotifyWnd, platform::kQuitMessage, 0);
        return;
    }
    if (platform::StartProgram(MakeModulePath(L"\\Bin\\Release.win32\\Dunvel.exe"))) {
        platform::PostMessage(m_hNotifyWnd, platform::kQuitMessage, 0);
    }
}
