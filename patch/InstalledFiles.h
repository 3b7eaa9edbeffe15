#pragma once
// The checks of what is installed that need no download: whether the files
// that the record of what is installed has for a package are still there,
// and (for a release whose directory gives no SHA-256 for its files) whether
// each file has its entry's size and CRC-32.
#include <atomic>
#include <string>

#include "archive/ZipReader.h"
#include "base/WorkerPool.h"
#include "patch/PatchPlan.h"

// Whether each file that the record of the game folder `folder` has for the
// package `key` is still there, by one look at each: a file that is gone, or
// of another size, is not. A file of its recorded size whose time alone
// differs counts as there; when `readChanged` is set it is read, and the
// record is told what it holds, so that the next look at it is one again. A
// package the record has no files of is intact.
bool InstalledFilesIntact(const std::wstring& folder, const std::string& key, bool readChanged,
                          const std::atomic<bool>& stop);

// Whether each file of the entries of `directory` below `base` has its
// entry's size and CRC-32, read on every core: the full check of a package
// whose directory gives no SHA-256 for its files. A file of another size is
// not read.
bool FilesMatchByCrc(const ZipDirectory& directory, const std::wstring& base, WorkerPool& pool,
                     const std::atomic<bool>& stop, const PlanReading& reading);
