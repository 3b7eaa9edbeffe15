#pragma once
// Locating files beside the program, copying, deleting and creating them, and
// telling whether a program runs.
#include <atomic>
#include <cstdint>
#include <string>

// The folder of the running program's file, without a trailing separator.
std::wstring GetModuleDirectory();

// The program's folder joined with `name`. A separator goes between them only
// when the name is empty or holds no backslash; backslashes in the name
// separate folders.
std::wstring MakeModulePath(const std::wstring& name);

// Whether `path` names something below the program's folder once its "." and
// ".." levels are resolved (as written, without following links).
bool IsBelowModuleDirectory(const std::wstring& path);

bool TryDeleteFile(const std::wstring& path);

// Removes the temporary files that an earlier run left in `folder` when it
// was ended without a chance to clean up; those of this run stay.
void SweepStaleTemporaryFiles(const std::wstring& folder);
// The same in `folder` and every folder below it, until `stop` is set.
void SweepStaleTemporaryFilesBelow(const std::wstring& folder, const std::atomic<bool>& stop);

// Copies over any existing target, replacing it in one step.
bool TryCopyFile(const std::wstring& from, const std::wstring& to);

// Whether both files can be read and hold the same bytes.
bool HoldSameBytes(const std::wstring& a, const std::wstring& b);

// Creates the folder and every missing parent, outermost first. Failures are
// not reported: they show up in the caller's next step.
void CreateFolderTree(const std::wstring& path);

// The id of a running process whose program path contains `name` (as given,
// or with A-Z lowered), or 0 when none does.
std::uint32_t FindRunningProcess(const std::wstring& name);
