#include "tools/Release.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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
    // Blanks are refused rather than stored because the reader would drop them silently: "1.2
    // beta" would come back as "1.2beta".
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
    // The ranges are spelled out so that neither the locale nor bytes above 0x7F can let other
    // letters in. Refusing a leading '.' also rules out "." and "..".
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
    // The character test alone lets through names such as CON, which Windows reserves, so the name
    // is also put to WindowsNameProblem.
    if (const auto problem = WindowsNameProblem(platform::Widen(name))) {
        *error = "the single file's name \"" + name + "\" cannot be used: " + *problem;
        return false;
    }
    // A single file under one of these names would share its place with another file of the
    // release or with the manifest that the launcher downloads. kNoSingleFile is not among them,
    // so a real file may bear that name.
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
    // Resolves links and ".." as far as the path exists, so that two spellings of one folder
    // compare equal. The comparison goes by whole path components: /srv/game/out lies within
    // /srv/game, since all of the outer path is matched, but /srv/game2 does not, though the text
    // begins alike.
    const fs::path a = fs::weakly_canonical(inner, inner_ec);
    const fs::path b = fs::weakly_canonical(outer, outer_ec);
    return !inner_ec && !outer_ec &&
           std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first == b.end();
}

std::string ManifestLine(std::string_view key, std::string_view version, std::string_view name,
                         std::string_view temporary_name, std::string_view url) {
    // Five fields with ';' between them and none after the last, for example
    // "GAME_FILE;1.2;game.zip;game.zip;" followed by the URL and CR LF. No field is escaped, which
    // is why the version, the base URL and the single file's name are checked beforehand.
    std::string line;
    for (const std::string_view field : {key, version, name, temporary_name}) {
        line.append(field).push_back(';');
    }
    return line.append(url).append("\r\n");
}

// Each URL of the manifest is the base URL, '/' and a name.
std::string WithoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// The key, the version text and the base URL, which every manifest line holds.
bool CheckManifestTexts(const ReleaseOptions& options, const std::string& base_url,
                        std::string* error) {
    if (!IsValidManifestKey(options.key)) {
        *error = "the key must be exactly eight lowercase ASCII letters";
        return false;
    }
    if (!CheckField("the version text", options.version, error) ||
        !CheckField("the base URL", base_url, error)) {
        return false;
    }
    if (!base_url.starts_with("https://") && !base_url.starts_with("http://")) {
        *error = "the base URL \"" + base_url + "\" must start with https:// or http://";
        return false;
    }
    return true;
}

// The MIRROR lines of the mirrors, each the base URL's folder and a
// mirror's; none, with the reason in *error, when a mirror cannot be one.
std::optional<std::string> MirrorLines(const std::vector<std::string>& mirrors,
                                       const std::string& base_url, std::string* error) {
    std::vector<ManifestMirror> written;
    std::string lines;
    for (const std::string& given : mirrors) {
        const ManifestMirror mirror{base_url + "/", WithoutTrailingSlashes(given) + "/"};
        if (!CheckField("the mirror", given, error)) {
            return std::nullopt;
        }
        if (!IsMirrorUrl(mirror.url)) {
            *error = "the mirror \"" + given + "\" must start with https:// or http:// and a host";
            return std::nullopt;
        }
        if (mirror.url == mirror.base ||
            std::find(written.begin(), written.end(), mirror) != written.end()) {
            *error = "the mirror \"" + given + "\" is given twice or is the base URL";
            return std::nullopt;
        }
        written.push_back(mirror);
        lines += MirrorLine(mirror) + "\r\n";
    }
    return lines;
}

// The name the single file has in the release: its own, or kNoSingleFile
// when the release has none.
std::optional<std::string> SingleFileName(const ReleaseOptions& options, std::string* error) {
    if (options.singleFile.empty()) {
        return kNoSingleFile;
    }
    std::error_code ec;
    if (!fs::is_regular_file(options.singleFile, ec)) {
        *error = "the single file " + Quoted(options.singleFile) + " is not a file";
        return std::nullopt;
    }
    std::string name = options.singleFile.filename().string();
    if (!CheckSingleFileName(name, error)) {
        return std::nullopt;
    }
    return name;
}

// Creates the output folder when missing.
bool PrepareOutputFolder(const ReleaseOptions& options, std::string* error) {
    std::error_code ec;
    fs::create_directories(options.outputFolder, ec);
    if (!CheckFolder("the output folder", options.outputFolder, error)) {
        return false;
    }
    // Otherwise the next release would pack this one.
    for (const fs::path& input : {options.launcherFolder, options.gameFolder}) {
        if (IsWithin(options.outputFolder, input)) {
            *error = "the output folder " + Quoted(options.outputFolder) + " lies inside " +
                     Quoted(input);
            return false;
        }
    }
    return true;
}

// The manifest's entries, one for each file of the release.
std::string PlainManifest(const std::string& version, const std::string& base_url,
                          const std::string& single_name) {
    return ManifestLine("VERSION_FILE", version, kManifestName, kDownloadedManifest,
                        base_url + "/" + kManifestName) +
           ManifestLine("LAUNCH_FILE", version, kLauncherPackage, kLauncherPackage,
                        base_url + "/" + kLauncherPackage) +
           ManifestLine("GAME_FILE", version, kGamePackage, kGamePackage,
                        base_url + "/" + kGamePackage) +
           ManifestLine("LAUNCHUP_FILE", version, single_name, single_name,
                        base_url + "/" + single_name);
}

// The files of the release, each under a temporary name until Commit.
struct ReleaseFiles {
    ReleaseFiles(const fs::path& folder, const std::string& single_name)
        : launcher(folder / kLauncherPackage),
          game(folder / kGamePackage),
          single(folder / single_name),
          manifest(folder / kManifestName) {}

    bool Open(std::string* error) {
        return launcher.Open(error) && game.Open(error) && single.Open(error) &&
               manifest.Open(error);
    }

    // Writes the stored manifest and moves every file into place. The
    // manifest goes last, so that a server never names a file it lacks.
    bool Commit(std::string_view stored_manifest, std::string* error) {
        return manifest.WriteAll(stored_manifest, error) && launcher.Commit(error) &&
               game.Commit(error) && single.Commit(error) && manifest.Commit(error);
    }

    OutputFile launcher;
    OutputFile game;
    OutputFile single;
    OutputFile manifest;
};

// What the two packages will hold.
struct Trees {
    std::vector<PackageEntry> launcher;
    std::vector<PackageEntry> game;
    std::size_t files = 0;  // in both, folders aside
    std::uint64_t bytes = 0;
};

std::optional<Trees> ReadTrees(const ReleaseOptions& options, std::string* error) {
    std::optional<std::vector<PackageEntry>> launcher = ListPackage(options.launcherFolder, error);
    std::optional<std::vector<PackageEntry>> game =
        launcher ? ListPackage(options.gameFolder, error) : std::nullopt;
    if (!game) {
        return std::nullopt;
    }
    Trees trees{std::move(*launcher), std::move(*game)};
    for (const std::vector<PackageEntry>* entries : {&trees.launcher, &trees.game}) {
        for (const PackageEntry& entry : *entries) {
            trees.files += entry.folder ? 0 : 1;
            trees.bytes += entry.size;
        }
    }
    return trees;
}

// The packages of the previous release; empty ones when there is none.
struct PreviousRelease {
    std::unique_ptr<PreviousPackage> launcher = std::make_unique<PreviousPackage>();
    std::unique_ptr<PreviousPackage> game = std::make_unique<PreviousPackage>();
};

std::optional<PreviousRelease> OpenPreviousRelease(const fs::path& folder, std::string* error) {
    PreviousRelease previous;
    if (folder.empty()) {
        return previous;
    }
    if (!CheckFolder("the previous release", folder, error)) {
        return std::nullopt;
    }
    previous.launcher = PreviousPackage::Open(folder / kLauncherPackage, error);
    previous.game =
        previous.launcher ? PreviousPackage::Open(folder / kGamePackage, error) : nullptr;
    if (!previous.game) {
        return std::nullopt;
    }
    return previous;
}

// What the written packages are, besides their bytes.
struct Packages {
    PackageSummary launcher;
    PackageSummary game;
};

std::optional<Packages> WritePackages(const ReleaseOptions& options, const Trees& trees,
                                      const PreviousRelease& previous, const ReleaseFiles& files,
                                      std::string* error) {
    Progress progress(stderr, options.showProgress, trees.files, trees.bytes);
    const std::optional<PackageSummary> launcher = WritePackage(
        trees.launcher, files.launcher.path(), options.jobs, *previous.launcher, progress, error);
    const std::optional<PackageSummary> game =
        launcher ? WritePackage(trees.game, files.game.path(), options.jobs, *previous.game,
                                progress, error)
                 : std::nullopt;
    progress.End();
    if (!game) {
        return std::nullopt;
    }
    return Packages{*launcher, *game};
}

// An empty file stands in for a missing single file, so that the launcher's
// chain can finish.
bool WriteSingleFile(const ReleaseOptions& options, OutputFile& single, std::string* error) {
    return options.singleFile.empty() ? single.WriteAll("", error)
                                      : single.WriteCopyOf(options.singleFile, error);
}

// `plain` with the digests of the written files and of the packages'
// directories, signed.
std::optional<std::string> SignedManifest(std::string plain, const ReleaseFiles& files,
                                          const Packages& packages, const SignatureTerms& terms,
                                          std::string* error) {
    for (const auto& [key, file] :
         {std::pair{"LAUNCH_FILE", &files.launcher}, std::pair{"GAME_FILE", &files.game},
          std::pair{"LAUNCHUP_FILE", &files.single}}) {
        const std::optional<FileDigest> digest = DigestOfFile(file->path(), error);
        if (!digest) {
            return std::nullopt;
        }
        plain += Sha256Line(key, *digest) + "\r\n";
    }
    for (const auto& [key, package] :
         {std::pair{"LAUNCH_FILE", &packages.launcher}, std::pair{"GAME_FILE", &packages.game}}) {
        plain += UnpackedLine(key, package->unpacked) + "\r\n" +
                 DirectoryLine(key, package->directory) + "\r\n";
    }
    return SignManifest(plain, terms, error);
}

}  // namespace

std::optional<ReleaseSummary> MakeRelease(const ReleaseOptions& options, std::string* error) {
    const std::string base_url = WithoutTrailingSlashes(options.baseUrl);
    if (!CheckManifestTexts(options, base_url, error) ||
        !CheckFolder("the launcher folder", options.launcherFolder, error) ||
        !CheckFolder("the game folder", options.gameFolder, error)) {
        return std::nullopt;
    }
    const std::optional<std::string> mirror_lines = MirrorLines(options.mirrors, base_url, error);
    if (!mirror_lines) {
        return std::nullopt;
    }
    const std::optional<std::string> single_name = SingleFileName(options, error);
    if (!single_name || !PrepareOutputFolder(options, error)) {
        return std::nullopt;
    }
    std::string plain = PlainManifest(options.version, base_url, *single_name) + *mirror_lines;
    // Scrambled before anything is packed, so that a text the key cannot store
    // fails at once; the lines that signing adds are plain ASCII, which any
    // key stores.
    std::optional<std::string> stored = ScrambleText(plain, options.key, error);
    if (!stored) {
        return std::nullopt;
    }

    ReleaseFiles files(options.outputFolder, *single_name);
    if (!files.Open(error)) {
        return std::nullopt;
    }
    const std::optional<Trees> trees = ReadTrees(options, error);
    if (!trees) {
        return std::nullopt;
    }
    const std::optional<PreviousRelease> previous =
        OpenPreviousRelease(options.previousFolder, error);
    if (!previous) {
        return std::nullopt;
    }
    const std::optional<Packages> packages =
        WritePackages(options, *trees, *previous, files, error);
    if (!packages || !WriteSingleFile(options, files.single, error)) {
        return std::nullopt;
    }
    if (options.signing) {
        std::optional<std::string> signed_plain =
            SignedManifest(plain, files, *packages, *options.signing, error);
        if (!signed_plain) {
            return std::nullopt;
        }
        plain = std::move(*signed_plain);
        stored = ScrambleText(plain, options.key, error);
        if (!stored) {
            return std::nullopt;
        }
    }
    if (!files.Commit(*stored, error)) {
        return std::nullopt;
    }
    return ReleaseSummary{plain, trees->files, packages->launcher.copied + packages->game.copied,
                          packages->launcher.chunks + packages->game.chunks,
                          packages->launcher.copied_chunks + packages->game.copied_chunks};
}

}  // namespace pack
