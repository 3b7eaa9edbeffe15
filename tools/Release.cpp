#include "tools/Release.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "archive/PortableName.h"
#include "platform/encoding.h"
#include "tools/PackFiles.h"
#include "tools/PackageWriter.h"
#include "tools/Scrambler.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// Where the launcher saves the downloaded manifest; the single file must not
// take its place.
constexpr char kDownloadedManifest[] = "config_tmp.txt";

// The reader drops empty pieces and removes every blank and line break from a
// field, and ';' separates fields.
bool CheckField(std::string_view what, std::string_view text, std::string* error) {
    if (text.empty()) {
        *error = std::string(what) + " is empty";
        return false;
    }
    if (text.find_first_of(" \t\r\n;") != std::string_view::npos) {
        *error = std::string(what) + " \"" + std::string(text) +
                 "\" holds a blank, a line break or ';', which a manifest field cannot keep";
        return false;
    }
    return true;
}

// The single file's name becomes part of a URL and a file name in the game's
// folder, so it is kept to characters that need no escaping anywhere.
bool CheckSingleFileName(const std::string& name, std::string* error) {
    const bool plain =
        !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
        });
    if (!plain) {
        *error = "the single file's name \"" + name +
                 "\" may hold only ASCII letters, digits, '.', '_' and '-', and must not start "
                 "with '.'";
        return false;
    }
    if (const auto problem = WindowsNameProblem(platform::Widen(name))) {
        *error = "the single file's name \"" + name + "\" cannot be used: " + *problem;
        return false;
    }
    for (const char* reserved :
         {kManifestName, kDownloadedManifest, kLauncherPackage, kGamePackage}) {
        if (name == reserved) {
            *error =
                "the single file must not be named \"" + name + "\": the release uses that name";
            return false;
        }
    }
    return true;
}

bool CheckFolder(std::string_view what, const fs::path& folder, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        *error = std::string(what) + " " + Quoted(folder) + " is not a folder";
        return false;
    }
    return true;
}

// Whether `inner` is `outer` or lies below it.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    std::error_code inner_ec;
    std::error_code outer_ec;
    const fs::path a = fs::weakly_canonical(inner, inner_ec);
    const fs::path b = fs::weakly_canonical(outer, outer_ec);
    return !inner_ec && !outer_ec &&
           std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first == b.end();
}

std::string ManifestLine(std::string_view key, std::string_view version, std::string_view name,
                         std::string_view temporary_name, std::string_view url) {
    std::string line;
    for (const std::string_view field : {key, version, name, temporary_name}) {
        line.append(field).push_back(';');
    }
    return line.append(url).append("\r\n");
}

}  // namespace

std::optional<ReleaseSummary> MakeRelease(const ReleaseOptions& options, std::string* error) {
    std::string base_url = options.baseUrl;
    while (!base_url.empty() && base_url.back() == '/') {
        base_url.pop_back();
    }
    if (!IsValidManifestKey(options.key)) {
        *error = "the key must be exactly eight lowercase ASCII letters";
        return std::nullopt;
    }
    if (!CheckField("the version text", options.version, error) ||
        !CheckField("the base URL", base_url, error)) {
        return std::nullopt;
    }
    if (!base_url.starts_with("https://") && !base_url.starts_with("http://")) {
        *error = "the base URL \"" + base_url + "\" must start with https:// or http://";
        return std::nullopt;
    }
    if (!CheckFolder("the launcher folder", options.launcherFolder, error) ||
        !CheckFolder("the game folder", options.gameFolder, error)) {
        return std::nullopt;
    }
    std::string single_name = kNoSingleFile;
    if (!options.singleFile.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(options.singleFile, ec)) {
            *error = "the single file " + Quoted(options.singleFile) + " is not a file";
            return std::nullopt;
        }
        single_name = options.singleFile.filename().string();
        if (!CheckSingleFileName(single_name, error)) {
            return std::nullopt;
        }
    }
    std::error_code ec;
    fs::create_directories(options.outputFolder, ec);
    if (!CheckFolder("the output folder", options.outputFolder, error)) {
        return std::nullopt;
    }
    // Otherwise the next release would pack this one.
    for (const fs::path& input : {options.launcherFolder, options.gameFolder}) {
        if (IsWithin(options.outputFolder, input)) {
            *error = "the output folder " + Quoted(options.outputFolder) + " lies inside " +
                     Quoted(input);
            return std::nullopt;
        }
    }

    const std::string& v = options.version;
    std::string plain =
        ManifestLine("VERSION_FILE", v, kManifestName, kDownloadedManifest,
                     base_url + "/" + kManifestName) +
        ManifestLine("LAUNCH_FILE", v, kLauncherPackage, kLauncherPackage,
                     base_url + "/" + kLauncherPackage) +
        ManifestLine("GAME_FILE", v, kGamePackage, kGamePackage, base_url + "/" + kGamePackage) +
        ManifestLine("LAUNCHUP_FILE", v, single_name, single_name, base_url + "/" + single_name);
    // Scrambled before anything is packed, so that a text the key cannot store
    // fails at once; the lines that signing adds are plain ASCII, which any
    // key stores.
    std::optional<std::string> stored = ScrambleText(plain, options.key, error);
    if (!stored) {
        return std::nullopt;
    }

    OutputFile launcher(options.outputFolder / kLauncherPackage);
    OutputFile game(options.outputFolder / kGamePackage);
    OutputFile single(options.outputFolder / single_name);
    OutputFile manifest(options.outputFolder / kManifestName);
    if (!launcher.Open(error) || !game.Open(error) || !single.Open(error) ||
        !manifest.Open(error)) {
        return std::nullopt;
    }
    const std::optional<std::vector<PackageEntry>> launcher_entries =
        ListPackage(options.launcherFolder, error);
    const std::optional<std::vector<PackageEntry>> game_entries =
        launcher_entries ? ListPackage(options.gameFolder, error) : std::nullopt;
    if (!game_entries) {
        return std::nullopt;
    }
    auto previous_launcher = std::make_unique<PreviousPackage>();
    auto previous_game = std::make_unique<PreviousPackage>();
    if (!options.previousFolder.empty()) {
        if (!CheckFolder("the previous release", options.previousFolder, error)) {
            return std::nullopt;
        }
        previous_launcher = PreviousPackage::Open(options.previousFolder / kLauncherPackage, error);
        previous_game = previous_launcher
                            ? PreviousPackage::Open(options.previousFolder / kGamePackage, error)
                            : nullptr;
        if (!previous_game) {
            return std::nullopt;
        }
    }
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const std::vector<PackageEntry>* entries : {&*launcher_entries, &*game_entries}) {
        for (const PackageEntry& entry : *entries) {
            files += entry.folder ? 0 : 1;
            bytes += entry.size;
        }
    }
    Progress progress(stderr, options.showProgress, files, bytes);
    const std::optional<PackageSummary> launcher_package = WritePackage(
        *launcher_entries, launcher.path(), options.jobs, *previous_launcher, progress, error);
    const std::optional<PackageSummary> game_package =
        launcher_package ? WritePackage(*game_entries, game.path(), options.jobs, *previous_game,
                                        progress, error)
                         : std::nullopt;
    progress.End();
    const bool written = game_package && (options.singleFile.empty()
                                              ? single.WriteAll("", error)
                                              : single.WriteCopyOf(options.singleFile, error));
    if (!written) {
        return std::nullopt;
    }
    if (options.signing) {
        for (const auto& [key, file] :
             {std::pair{"LAUNCH_FILE", &launcher}, std::pair{"GAME_FILE", &game},
              std::pair{"LAUNCHUP_FILE", &single}}) {
            const std::optional<FileDigest> digest = DigestOfFile(file->path(), error);
            if (!digest) {
                return std::nullopt;
            }
            plain += Sha256Line(key, *digest) + "\r\n";
        }
        for (const auto& [key, package] : {std::pair{"LAUNCH_FILE", &*launcher_package},
                                           std::pair{"GAME_FILE", &*game_package}}) {
            plain += UnpackedLine(key, package->unpacked) + "\r\n" +
                     DirectoryLine(key, package->directory) + "\r\n";
        }
        std::optional<std::string> signed_plain = SignManifest(plain, *options.signing, error);
        if (!signed_plain) {
            return std::nullopt;
        }
        plain = std::move(*signed_plain);
        stored = ScrambleText(plain, options.key, error);
        if (!stored) {
            return std::nullopt;
        }
    }
    // The manifest goes last, so that a server never names a file it lacks.
    if (!manifest.WriteAll(*stored, error) || !launcher.Commit(error) || !game.Commit(error) ||
        !single.Commit(error) || !manifest.Commit(error)) {
        return std::nullopt;
    }
    return ReleaseSummary{plain, files, launcher_package->copied + game_package->copied};
}

}  // namespace pack
