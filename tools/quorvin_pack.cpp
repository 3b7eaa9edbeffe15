// quorvin-pack: the publisher's tool. It makes everything the launcher reads:
// scrambled manifests and complete releases.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "tools/PackFiles.h"
#include "tools/Release.h"
#include "tools/Scrambler.h"
#include "update/ManifestReader.h"
#include "update/Settings.h"

namespace {

constexpr char kHelp[] = R"(usage: quorvin-pack COMMAND [OPTIONS]

Makes the files that the launcher reads from the publisher's server.

Commands:

  scramble [--key KEY] PLAIN STORED
      Turns the plain manifest PLAIN into the stored form STORED that the
      launcher reads. A plain manifest has one entry per line, lines ending
      in CR LF, fields separated by ';':
          KEY;VERSION;LOCAL_FILE;TEMP_FILE;URL
      The launcher walks the keys VERSION_FILE, LAUNCH_FILE, GAME_FILE and
      LAUNCHUP_FILE, and downloads each whose entry differs from its own.
      Blanks inside fields are dropped by the launcher; write an empty field
      as null. Where the key would store a byte as 0x1A, which ends the
      launcher's reading, a blank goes in before it; when the key cannot
      avoid that, nothing is written.

  descramble [--key KEY] STORED PLAIN
      Reads STORED exactly as the launcher does and writes the text to PLAIN
      (- for standard output), blanks put in by scramble included.

  release --launcher DIR --game DIR --version TEXT [--single FILE]
          [--base-url URL] [--key KEY] --out DIR
      Writes a release into the output folder, ready to copy to a static web
      server under the base URL:
          launcher.zip  the launcher folder's tree, unpacked by the launcher
                        into the game's folder ("LAUNCH_FILE")
          game.zip      the game folder's tree, unpacked the same way
                        ("GAME_FILE")
          FILE's name   the single launcher-update file, saved beside the
                        game ("LAUNCHUP_FILE"); without --single an empty
                        launchup.dat
          config.txt    the scrambled manifest naming all four with TEXT as
                        their version, and itself ("VERSION_FILE")
      The packages are deflated ZIP files with UTF-8 names, Unix permission
      bits and modification times; the same input gives the same bytes. The
      base URL defaults to the folder of the build's manifest URL:
          %s
      The launcher first fetches that URL, so serve the release there.

Options:
  --key KEY   the scrambling key, eight lowercase ASCII letters; by default
              the build's key, which the launcher uses
  --help      this text

Every output file appears only once complete. On any error quorvin-pack says
why on standard error and exits with a non-zero status.
)";

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

int Fail(const std::string& message) {
    std::fprintf(stderr, "quorvin-pack: %s\n", message.c_str());
    return kFailure;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "quorvin-pack: %s (see quorvin-pack --help)\n", message.c_str());
    return kUsageError;
}

std::string DefaultBaseUrl() {
    const std::string url(ManifestUrl());
    return url.substr(0, url.rfind('/'));
}

struct Arguments {
    std::map<std::string, std::string> options;  // "--name" to value
    std::vector<std::string> positional;

    std::string Option(const std::string& name, std::string fallback = {}) const {
        const auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
};

// Splits the command's arguments into options with a value, from `known`, and
// positional arguments.
bool ParseArguments(const std::vector<std::string>& args, const std::set<std::string>& known,
                    Arguments* parsed, std::string* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].starts_with("--")) {
            parsed->positional.push_back(args[i]);
            continue;
        }
        if (!known.contains(args[i])) {
            *error = "unknown option " + args[i];
            return false;
        }
        if (i + 1 == args.size()) {
            *error = "option " + args[i] + " needs a value";
            return false;
        }
        if (!parsed->options.emplace(args[i], args[i + 1]).second) {
            *error = "option " + args[i] + " is given twice";
            return false;
        }
        ++i;
    }
    return true;
}

bool HasLoneLineFeed(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return true;
        }
    }
    return false;
}

int Scramble(const Arguments& arguments, const std::string& key) {
    const std::filesystem::path plain_path = arguments.positional[0];
    std::string plain;
    std::string error;
    if (!pack::ReadWholeFile(plain_path, &plain, &error)) {
        return Fail(error);
    }
    if (HasLoneLineFeed(plain)) {
        std::fprintf(stderr,
                     "quorvin-pack: warning: %s has lines ending in LF alone; the launcher "
                     "reads only CR LF as a line end\n",
                     pack::Quoted(plain_path).c_str());
    }
    const std::optional<std::string> stored = pack::ScrambleText(plain, key, &error);
    if (!stored) {
        return Fail(pack::Quoted(plain_path) + ": " + error);
    }
    pack::OutputFile output(arguments.positional[1]);
    if (!output.Open(&error) || !output.WriteAll(*stored, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    return 0;
}

int Descramble(const Arguments& arguments, const std::string& key) {
    const std::filesystem::path stored_path = arguments.positional[0];
    if (!platform::IsRegularFile(pack::WidePath(stored_path))) {
        return Fail("cannot read " + pack::Quoted(stored_path) + ": not a file");
    }
    const std::optional<std::string> text = ReadScrambledFile(stored_path.string(), key);
    if (!text) {
        return Fail("cannot read " + pack::Quoted(stored_path));
    }
    if (arguments.positional[1] == "-") {
        if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
            std::fflush(stdout) != 0) {
            return Fail("cannot write to standard output");
        }
        return 0;
    }
    std::string error;
    pack::OutputFile output(arguments.positional[1]);
    if (!output.Open(&error) || !output.WriteAll(*text, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    return 0;
}

int Release(const Arguments& arguments, const std::string& key) {
    for (const char* required : {"--launcher", "--game", "--version", "--out"}) {
        if (!arguments.options.contains(required)) {
            return UsageError(std::string("release needs ") + required);
        }
    }
    pack::ReleaseOptions options;
    options.launcherFolder = arguments.Option("--launcher");
    options.gameFolder = arguments.Option("--game");
    options.singleFile = arguments.Option("--single");
    options.version = arguments.Option("--version");
    options.baseUrl = arguments.Option("--base-url", DefaultBaseUrl());
    options.key = key;
    options.outputFolder = arguments.Option("--out");
    std::string error;
    const std::optional<std::string> manifest = pack::MakeRelease(options, &error);
    if (!manifest) {
        return Fail(error);
    }
    std::printf("Release written to %s. Its manifest:\n%s",
                pack::Quoted(options.outputFolder).c_str(), manifest->c_str());
    return 0;
}

struct Command {
    int (*run)(const Arguments&, const std::string& key);
    std::set<std::string> options;
    std::size_t positional;
    const char* usage;
};

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return UsageError("no command given");
    }
    if (args[0] == "help" || std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        std::printf(kHelp, DefaultBaseUrl().c_str());
        return 0;
    }
    const std::map<std::string, Command> commands = {
        {"scramble", {Scramble, {"--key"}, 2, "scramble [--key KEY] PLAIN STORED"}},
        {"descramble", {Descramble, {"--key"}, 2, "descramble [--key KEY] STORED PLAIN"}},
        {"release",
         {Release,
          {"--launcher", "--game", "--single", "--version", "--base-url", "--key", "--out"},
          0,
          "release --launcher DIR --game DIR --version TEXT [--single FILE] [--base-url URL] "
          "[--key KEY] --out DIR"}},
    };
    const auto command = commands.find(args[0]);
    if (command == commands.end()) {
        return UsageError("unknown command " + args[0]);
    }
    Arguments arguments;
    std::string error;
    if (!ParseArguments({args.begin() + 1, args.end()}, command->second.options, &arguments,
                        &error)) {
        return UsageError(error);
    }
    if (arguments.positional.size() != command->second.positional) {
        return UsageError(std::string("usage: quorvin-pack ") + command->second.usage);
    }
    const std::string key = arguments.Option("--key", std::string(ManifestKey()));
    if (!pack::IsValidManifestKey(key)) {
        return UsageError("the key must be exactly eight lowercase ASCII letters");
    }
    return command->second.run(arguments, key);
}
