#include "install/DurableFiles.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/WorkerPool.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

// Syncs one thread takes on at a time: a sync of a file that is already on
// the disk takes some tens of microseconds, far more than handing one over.
constexpr std::size_t kSyncsPerJob = 32;
// The syncs mostly wait for the storage device, which takes many at once:
// more threads than cores wait less in all (5,000 files of a package that
// were on their way to the disk: 75 ms on 15 threads, 45 ms on 60).
constexpr unsigned kSyncThreadsPerCore = 4;

bool IsSeparator(wchar_t c) {
    return std::wstring_view(platform::kPathSeparators).find(c) != std::wstring_view::npos;
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
    while (path.size() > 1 && IsSeparator(path.back())) {
        path.pop_back();
    }
    return path;
}

// The folder that holds `path`, or an empty path when it names none.
std::wstring FolderOf(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(platform::kPathSeparators);
    return separator == std::wstring::npos
               ? std::wstring()
               : WithoutTrailingSeparators(path.substr(0, separator + 1));
}

bool IsBelow(const std::wstring& path, const std::wstring& folder) {
    return path.size() > folder.size() && path.starts_with(folder) &&
           (IsSeparator(folder.back()) || IsSeparator(path[folder.size()]));
}

// Every folder below `root` that leads to one of `files`, each once.
std::set<std::wstring> FoldersBelow(const std::wstring& root,
                                    const std::vector<std::wstring>& files) {
    std::set<std::wstring> folders;
    for (const std::wstring& file : files) {
        std::wstring folder = FolderOf(file);
        // A folder named already had those above it named with it.
        while (IsBelow(folder, root) && folders.insert(folder).second) {
            folder = FolderOf(folder);
        }
    }
    return folders;
}

// Has `sync` run for each path, on several threads where there are many;
// the first path it failed for, or none.
template <typename Paths, typename Sync>
std::optional<std::wstring> SyncEach(const Paths& paths, Sync sync) {
    const std::vector<std::wstring> each(paths.begin(), paths.end());
    const std::size_t jobs = (each.size() + kSyncsPerJob - 1) / kSyncsPerJob;
    std::mutex lock;
    std::optional<std::wstring> failed;
    const auto run = [&](std::size_t job) {
        const std::size_t end = std::min(each.size(), (job + 1) * kSyncsPerJob);
        for (std::size_t i = job * kSyncsPerJob; i < end; ++i) {
            if (!sync(each[i])) {
                const std::lock_guard<std::mutex> guard(lock);
                failed = failed.value_or(each[i]);
            }
        }
    };
    if (jobs <= 1) {
        run(0);
        return failed;
    }
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    WorkerPool pool(std::min<std::size_t>(jobs, kSyncThreadsPerCore * cores));
    for (std::size_t job = 0; job < jobs; ++job) {
        pool.Submit([&run, job](std::size_t) { run(job); });
    }
    pool.Wait();
    return failed;
}

}  // namespace

DurableFiles::DurableFiles(std::wstring folder)
    : m_strFolder(WithoutTrailingSeparators(std::move(folder))) {}

void DurableFiles::Add(std::wstring path) {
    m_files.push_back(std::move(path));
}

DurableFiles DurableFiles::Take() {
    DurableFiles taken(m_strFolder);
    taken.m_files.swap(m_files);
    return taken;
}

bool DurableFiles::MakeDurable(Error* error) const {
    if (m_files.empty()) {
        return true;
    }
    std::optional<std::wstring> failed = SyncEach(m_files, platform::SyncFile);
    if (!failed) {
        std::set<std::wstring> folders = FoldersBelow(m_strFolder, m_files);
        folders.insert(m_strFolder);
        failed = SyncEach(folders, platform::SyncFolder);
    }
    return !failed || Fail(error, Error::Kind::Unwritable,
                           platform::Narrow(*failed) + " cannot be made durable");
}
