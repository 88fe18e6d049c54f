/*
 * Turns the command line and any input lists into one checked list of downloads, each with a link,
 * a save path and, for segmented titles, play information. ParseOptions fills Options and checks
 * the links; ResolveSavePaths then works on that same Options, settles each final path and refuses
 * downloads whose files would collide, so it has to run second. Both stop at the first problem and
 * return its message, and an empty string means success. An item's origin ("FILE:LINE") is empty
 * for a link from the command line; it prefixes messages and turns on the stricter path rules for
 * lists.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <utility>

#include "component.h"
#include "host_system.h"
#include "log/shown_text.h"
#include "transfer/rate_text.h"

namespace lmvod::cli {

namespace {

// Must stay in lower case: IsSegmented lowers only the link's characters before comparing them
// with this.
constexpr char kSegmentedScheme[] = "lmvoddownload://";
constexpr int kMaxJobs = 64;
// The longest line an input file may have: a link, its names and options
// fit many times over, and a list that is no list is refused at once.
constexpr size_t kMaxInputLine = 64 * 1024;

// The "://" may stand anywhere in the word, not only after a scheme. Because of this rule a save
// path holding "://" is refused: on the command line it could not be told from a second LINK.
bool IsLink(const std::string& word) { return word.find("://") != std::string::npos; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a single pass: "%2541" gives "%41", since the index jumps past the digits it used. A "%"
// without two hex digits after it, as in "50%" or "%zz", is kept as it stands.
std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The size test comes first so that both digits exist before they are read: for "%41" i +
        // 2 is 2, below the size 3, while "%4" fails and stays literal.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The last segment of a path, decoded when that gives a usable UTF-8 name,
// else as it stands; empty when it is no usable file name.
std::string FileNameOf(const std::string& path) {
    // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole text is the segment.
    const std::string segment = path.substr(path.rfind('/') + 1);
    // The decoded form is tried first. "a%2Fb" decodes to a name with a "/" and is rejected, so
    // the raw "a%2Fb" is used; for ".." both forms are rejected and the result is empty.
    for (const std::string& name : {PercentDecode(segment), segment}) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || !IsValidUtf8(name))
            continue;
        return name;
    }
    return {};
}

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    // The second search cannot fail, because the first one has already found a character that is
    // not blank.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Applies "out=..." or "play-info=..." to item; false for any other word.
bool ApplyInputOption(const std::string& word, DownloadItem& item) {
    // A later option overwrites an earlier value. An empty "out=" is accepted and leaves the save
    // path empty, so ResolveSavePaths takes the name from the link.
    if (word.compare(0, 4, "out=") == 0) {
        item.savePath = word.substr(4);
        return true;
    }
    if (word.compare(0, 10, "play-info=") == 0) {
        item.playInfo = word.substr(10);
        return true;
    }
    return false;
}

// Reads one line (without its line feed) of at most kMaxInputLine bytes.
enum class LineRead { kLine, kEnd, kTooLong };
// Reads byte by byte from the stream buffer, so an overlong line is given up at the limit instead
// of being gathered in memory first. After kTooLong the rest of that line is still unread, so the
// caller must stop rather than read on.
LineRead ReadBoundedLine(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        // Kept as an int: a byte of 0xFF comes back as 255 and stays distinct from eof.
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a line feed still counts as a line; only an end with nothing
            // before it is kEnd.
            return line.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        if (c == '\n') return LineRead::kLine;
        // Tested after the line feed, so a line of exactly kMaxInputLine bytes passes and one more
        // byte is too long.
        if (line.size() >= kMaxInputLine) return LineRead::kTooLong;
        line += static_cast<char>(c);
    }
}

// Appends the items of one list to out and returns an error message, or empty when all lines were
// taken. A path of "-" reads standard input. On an error the items of earlier lines stay in out.
std::string ReadInputFile(const std::string& path, std::vector<DownloadItem>& out) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        host::OpenForReading(file, path);
        if (!file) return "cannot read the input file " + path + ": " + std::strerror(errno);
        in = &file;
    }
    std::string line;
    // The item that indented lines add to. It starts as null rather than at an item already in
    // out, so an indented line at the top of a list cannot change a command line link.
    DownloadItem* last = nullptr;
    for (int number = 1;; ++number) {
        const std::string where = (path == "-" ? std::string("standard input") : path) + ":" + std::to_string(number);
        const LineRead read = ReadBoundedLine(*in, line);
        if (read == LineRead::kEnd) break;
        if (read == LineRead::kTooLong)
            return where + ": the line is longer than " + std::to_string(kMaxInputLine) +
                   " bytes; one link with its names a line";
        const std::string text = Trim(line);
        // Comes before the test for indentation, so an indented "#" line is a comment too. Blank
        // and comment lines leave last alone and may stand between a LINK and its options.
        if (text.empty() || text[0] == '#') continue;
        // Looks at the untrimmed line, since text has lost its indentation. The line is not empty
        // here because text is not.
        if (std::isspace(static_cast<unsigned char>(line[0]))) {
            // An indented option line: its value is the rest of the line.
            if (last == nullptr || !ApplyInputOption(text, *last))
                return where + ": an indented line must be out=NAME or play-info=SRC after a LINK";
            // Said here, where the line is (the save paths are checked later
            // with the LINK's line).
            if (text.compare(0, 4, "out=") == 0 && last->savePath.find("://") != std::string::npos)
                return where + ": the save path " + Printable(last->savePath) +
                       " holds \"://\", like a LINK; one LINK a line, and a SAVE_PATH without \"://\"";
            continue;
        }
        DownloadItem item;
        item.origin = where;
        size_t start = 0;
        // Splits the line at blanks: column 0 is the LINK, column 1 may be a bare save path, and
        // NAME=VALUE options may stand in any column after the LINK. Options count as columns, so
        // in "LINK out=a b" the word b is column 2 and is refused. A name with spaces needs the
        // indented form.
        for (int column = 0;; ++column) {
            const size_t begin = text.find_first_not_of(" \t", start);
            if (begin == std::string::npos) break;
            const size_t end = text.find_first_of(" \t", begin);
            const std::string word = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            start = end == std::string::npos ? text.size() : end;
            if (column == 0) {
                if (!IsLink(word)) return where + ": \"" + Printable(word) + "\" is not a LINK (scheme://...)";
                item.link = word;
            } else if (!ApplyInputOption(word, item)) {
                if (column == 1 && IsLink(word))
                    return where + ": a second LINK \"" + Printable(word) +
                           "\" on the line; one LINK a line, and a SAVE_PATH after it holds no \"://\"";
                if (column != 1) return where + ": unexpected \"" + Printable(word) + "\"";
                item.savePath = word;
            }
        }
        out.push_back(item);
        // Taken anew after each push_back, which may move the items and leave an older pointer
        // dangling.
        last = &out.back();
    }
    if (in->bad()) return "cannot read the input file " + path;
    return {};
}

// Empty when link reads as a link the download component can fetch, else
// why not. A plain link: "http://" or "https://" (lower case, as the
// component takes them), a host (a name, an IPv4 address or an IPv6 address
// in brackets) without user information, an optional port from 1 to 65535,
// then a path from "/".
std::string LinkProblem(const std::string& link) {
    // The callers pass only words that IsLink accepted, so "://" is found and scheme + 3 is within
    // the link.
    const size_t scheme = link.find("://");
    const std::string name = link.substr(0, scheme);
    if (IsSegmented(link)) return {};
    if (name != "http" && name != "https") {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "http" || lower == "https")
            return "write its scheme in lower case (" + lower + "://...)";
        return "its scheme " + name + ":// is not one of http://, https:// and " + std::string(kSegmentedScheme);
    }
    const size_t from = scheme + 3;
    // The authority ends at the first "/", "?" or "#", so an "@" or ":" further on in the path or
    // query is not taken for user information or a port.
    const size_t end = link.find_first_of("/?#", from);
    const std::string authority = link.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (authority.find('@') != std::string::npos)
        return "it holds a user name or password (user:password@host); the download component sends none";
    std::string host = authority, port;
    // Tells "host:" from "host": both leave port empty, but only the first is refused for its
    // port.
    bool portNamed = false;
    // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:8080" gives
    // host "[::1]" and port "8080"; with the other branch the first colon would cut the address.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return "its IPv6 address has no closing \"]\"";
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return "its host " + host + " is not a name, an address or [IPv6]:port";
            port = host.substr(close + 2);
            portNamed = true;
        }
        host = host.substr(0, close + 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        portNamed = true;
        host = host.substr(0, colon);
    }
    if (host.empty() || host == "[]") return "it names no host";
    if (portNamed) {
        // The order matters: stol throws on text that is no number or is too large, and it is
        // reached only with one to five digits.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stol(port) < 1 || std::stol(port) > 65535)
            return "its port \"" + port + "\" is not a number from 1 to 65535";
    }
    if (end == std::string::npos || link[end] != '/') return "it has no path after its host (add \"/\")";
    for (const char c : link)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "it holds a control character";
    return {};
}

// Whether a relative path has a ".." step.
bool HasParentStep(const std::string& path) {
    // Compares whole steps: "a/../b" yields "a" and then "..", which is a match, while "..a" or
    // "a..b" is an ordinary name.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of(host::kPathSeparators, start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// What a file that is not a regular file is, in words.
std::string NotRegularKind(host::PathKind kind) {
    if (kind == host::PathKind::kDevice) return "a device";
    if (kind == host::PathKind::kPipe) return "a pipe";
    if (kind == host::PathKind::kSocket) return "a socket";
    return "not a regular file";
}

}  // namespace

std::string Printable(const std::string& text) { return ShownText(text); }

bool IsSegmented(const std::string& link) {
    // Leaves out the terminating zero that sizeof counts.
    const size_t n = sizeof kSegmentedScheme - 1;
    if (link.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(link[i])) != kSegmentedScheme[i]) return false;
    return true;
}

std::string DefaultSaveName(const std::string& link) {
    const size_t scheme = link.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = link.substr(scheme + 3);
    // The query and fragment go first, so a "/" inside them cannot be taken for the start of the
    // last segment.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (IsSegmented(link)) {
        const std::string title = FileNameOf(rest);
        return title.empty() ? std::string() : title + ".mp4";
    }
    // Everything before the first "/" is the host, and it must not become a file name. The
    // segmented branch has no such step: its text may be the title alone.
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return {};
    return FileNameOf(rest.substr(slash));
}

// Works in two stages: the loop sorts the words into links, options and pending lists, and only
// then are the pending values handed out, the input files read and all items checked. The args are
// a copy because combined short options are split in place.
std::string ParseOptions(std::vector<std::string> args, Options& o) {
    std::vector<std::string> outputs, playInfos, inputFiles;
    // Points to the latest link while it may still take a SAVE_PATH. Options may stand between the
    // two words.
    DownloadItem* lastLink = nullptr;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // Short options without a value may be combined, as getopt takes
        // them: "-qc" is "-q -c", and "-qo FILE" is "-q -o FILE".
        if (!optionsEnd && args[i].size() > 2 && args[i][0] == '-' && args[i][1] != '\0' &&
            std::strchr("qchV", args[i][1]) != nullptr && std::isalpha(static_cast<unsigned char>(args[i][2]))) {
            // The rest is looked at on the next turn, so "-qcV" becomes "-q", "-cV" and then "-c",
            // "-V". The letter required in third place keeps "-q-" from being split into "-q" and
            // "--", which would end the options.
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "-" + args[i].substr(2));
            args[i].resize(2);
        }
        // A copy, not a reference: value moves i on to the next word while a must remain the
        // option.
        const std::string a = args[i];
        // Whether a names one of the options names: 0 for the bare name,
        // else where the value attached to it starts ("-xVALUE",
        // "--name=VALUE"); npos when it names none of them.
        const auto match = [&](std::initializer_list<const char*> names) -> size_t {
            // For "--output=x" the result is 9, the length of "--output=", and for "-j8" it is 2.
            // An attached value therefore never starts at 0, which leaves 0 free to mean the bare
            // name.
            for (const char* name : names) {
                const std::string n = name;
                if (a == n) return 0;
                if (n.size() == 2 && a.size() > 2 && a.compare(0, 2, n) == 0) return 2;
                if (n.size() > 2 && a.compare(0, n.size() + 1, n + "=") == 0) return n.size() + 1;
            }
            return std::string::npos;
        };
        const auto is = [&](std::initializer_list<const char*> names) { return match(names) != std::string::npos; };
        // The value of an option: attached to it, or the next word.
        const auto value = [&](std::initializer_list<const char*> names, std::string& out) -> bool {
            const size_t at = match(names);
            if (at == std::string::npos) return false;
            if (at > 0) {
                out = a.substr(at);
                return true;
            }
            // Takes the next word whatever it looks like, even "-x" or "--". The callers have
            // already matched the name, so false here means that the value is missing.
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        // These are plain words: all that follows "--", the empty word, and a lone "-".
        if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
            if (IsLink(a)) {
                o.downloads.push_back({a, {}, {}, {}});
                // Set after push_back, which may move the items.
                lastLink = &o.downloads.back();
            } else if (lastLink != nullptr && lastLink->savePath.empty()) {
                lastLink->savePath = a;
                // A link takes one SAVE_PATH; a second bare word after it is then refused.
                lastLink = nullptr;
            } else {
                return "\"" + Printable(a) +
                       "\" is not a LINK (scheme://...), and it follows no LINK to be its SAVE_PATH";
            }
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "-c" || a == "--continue") {
            o.skipComplete = true;
        } else if (is({"-o", "--output"})) {
            if (!value({"-o", "--output"}, v) || v.empty()) return "-o needs a FILE";
            outputs.push_back(v);
        } else if (is({"-C", "--directory"})) {
            if (!value({"-C", "--directory"}, v) || v.empty()) return "-C needs a DIR";
            // curl's "-C -" resumes; here -C names the folder to save into.
            if (v == "-")
                return "-C names the folder to save into, not a resume offset: to resume, run the same command "
                       "again (the partial file SAVE_PATH.lmd and its record are found by themselves); to save "
                       "into a folder named -, give -C ./-";
            o.directory = v;
        } else if (is({"-i", "--input-file"})) {
            if (!value({"-i", "--input-file"}, v) || v.empty()) return "-i needs a FILE (- for standard input)";
            inputFiles.push_back(v);
        } else if (is({"-j", "--jobs"})) {
            if (!value({"-j", "--jobs"}, v)) return "-j needs a number";
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure. The test of *end refuses trailing text such as "4x".
            errno = 0;
            const long jobs = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || jobs < 1 || jobs > kMaxJobs)
                return "-j needs a number from 1 to " + std::to_string(kMaxJobs) + ", not \"" + Printable(v) + "\"";
            o.jobs = static_cast<int>(jobs);
        } else if (is({"--port"})) {
            if (!value({"--port"}, v)) return "--port needs a number";
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || port < 1 || port > 65535)
                return "--port needs a port number from 1 to 65535, not \"" + Printable(v) + "\"";
            o.port = static_cast<int>(port);
        } else if (is({"--play-info"})) {
            if (!value({"--play-info"}, v) || v.empty()) return "--play-info needs a URL or a file";
            playInfos.push_back(v);
        } else if (is({"--limit-rate"})) {
            if (!value({"--limit-rate"}, v)) return "--limit-rate needs a RATE";
            const auto rate = ParseRateText(v);
            if (!rate || *rate <= 0)
                return "--limit-rate needs bytes per second such as 500K, 2M or 1048576, not \"" + Printable(v) + "\"";
            o.limitRateBytes = *rate;
        } else {
            return "unknown option " + Printable(a);
        }
    }
    // Returns before the checks on what is left over or absent, so "-h" works without a LINK. A
    // bad word anywhere on the line is still reported first.
    if (o.help || o.version) return {};

    // -o and --play-info go to the command line's links that lack them.
    size_t nextOutput = 0, nextPlayInfo = 0;
    // Values go out in order, each to the next link that can take one. With "-o x A B b.bin", A
    // gets x and B keeps b.bin. This runs before the input files are read, so a list's links
    // cannot use up these values.
    for (DownloadItem& d : o.downloads) {
        if (d.savePath.empty() && nextOutput < outputs.size()) d.savePath = outputs[nextOutput++];
        if (IsSegmented(d.link) && nextPlayInfo < playInfos.size()) d.playInfo = playInfos[nextPlayInfo++];
    }
    // A value that found no link is an error, not ignored: the user would otherwise look for a
    // file that is never written.
    if (nextOutput < outputs.size())
        return outputs.size() == 1 ? "-o names the file of a LINK, and no LINK is left without one"
                                   : "more -o than LINKs without a SAVE_PATH";
    if (nextPlayInfo < playInfos.size())
        return "--play-info is only for segmented titles (" + std::string(kSegmentedScheme) + "...)" +
               (playInfos.size() > 1 ? ", one per title" : "");
    // ReadInputFile appends to o.downloads and may move its items, so lastLink must not be used
    // from here on.
    for (const std::string& file : inputFiles)
        if (std::string error = ReadInputFile(file, o.downloads); !error.empty()) return error;
    if (o.downloads.empty()) return "give a LINK, or -i FILE with links";
    // Runs once over command line and list items together, so both meet the same rules.
    for (const DownloadItem& d : o.downloads) {
        const std::string where = d.origin.empty() ? std::string() : d.origin + ": ";
        if (!IsValidUtf8(d.link)) return where + "the link " + Printable(d.link) + " is not UTF-8 text";
        if (const std::string why = LinkProblem(d.link); !why.empty())
            return where + "the link " + Printable(d.link) + " cannot be fetched: " + why;
        if (IsSegmented(d.link) && d.playInfo.empty())
            return where + "a segmented title (" + Printable(d.link) + ") needs --play-info URL|FILE" +
                   (d.origin.empty() ? "" : " (play-info=SRC in the input file)");
        // Only a list item can get here, as the loop above gives --play-info values to segmented
        // links alone.
        if (!IsSegmented(d.link) && !d.playInfo.empty())
            return where + "play information is only for segmented titles (" + std::string(kSegmentedScheme) + "...)";
    }
    return {};
}

namespace {

// One name for the file a save path leads to, however it is spelled: the
// folder resolved ("./", "..", links to folders) as far as it exists, the
// folders still to be made taken word by word, the last part as given. Two
// save paths that lead to one file give one name. The path as given when the
// working folder cannot be learned.
std::string SavePathKey(const std::string& path) {
    std::string resolved;
    if (!host::IsRooted(path)) {
        // A relative path is resolved from the working folder, so "a.mp4" and its full path get
        // the same key.
        resolved = host::RealPath(".");
        if (resolved.empty()) return path;
    }
    const size_t lastSlash = path.rfind('/');
    const std::string folder = lastSlash == std::string::npos ? std::string() : path.substr(0, lastSlash);
    size_t begin = 0;
    while (begin <= folder.size()) {
        size_t end = folder.find('/', begin);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Drops the last folder of the path resolved so far. A link has been replaced by its
            // target by then, so with "a" leading to "/x/y", "a/.." is "/x" and not the folder
            // that holds "a". At the root there is nothing to drop and the text stays empty.
            resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
            continue;
        }
        resolved += "/" + part;
        // A folder that does not exist yet gives no real path and is kept as spelled. The root is
        // stored as an empty text because every part is added with its own "/" in front.
        if (const std::string real = host::RealPath(resolved); !real.empty()) resolved = real == "/" ? std::string() : real;
    }
    return resolved + "/" + path.substr(lastSlash == std::string::npos ? 0 : lastSlash + 1);
}

}  // namespace

// Replaces each savePath by its final form: the given or derived name, with the -C folder put
// before a relative one. Call it once: a second call would put a relative folder in front again,
// making "d/d/a.mp4" of "d/a.mp4". On an error, the items before the failing one are already
// rewritten.
std::string ResolveSavePaths(Options& o) {
    // Every file of a download (the save path, "<save>.lmd", "<save>.lmd.cfg")
    // by its key: the save path it belongs to and which of its files it is.
    static const char* const kFiles[] = {"", ".lmd", ".lmd.cfg"};
    // Indexed like kFiles. The first entry is empty because two equal save paths have a message of
    // their own.
    static const char* const kFileWords[] = {"", "the partial file", "the resume record"};
    std::map<std::string, std::pair<std::string, int>> files;
    for (DownloadItem& d : o.downloads) {
        const std::string where = d.origin.empty() ? std::string() : d.origin + ": ";
        std::string path = d.savePath;
        if (path == "-")
            return where + "the save path - (standard output) cannot be used: the download component writes a "
                           "regular file it can seek in and resume; give a file name";
        if (path.find("://") != std::string::npos)
            return where + "the save path " + Printable(path) + " holds \"://\", like a LINK; one LINK " +
                   (d.origin.empty() ? "with its SAVE_PATH" : "a line") + ", and a SAVE_PATH without \"://\"";
        // A list names files inside the save folder (-C DIR, else the
        // current folder): it may come from anywhere.
        if (!d.origin.empty() && !path.empty() && (host::IsRooted(path) || HasParentStep(path)))
            return where + "the save path " + Printable(path) + " leaves the save folder " +
                   (o.directory.empty() ? std::string(".") : Printable(o.directory)) +
                   "; a list names files inside it (no leading \"/\", no \"..\")";
        // Gives path at least one character, which path.back() further down relies on.
        if (path.empty()) {
            path = DefaultSaveName(d.link);
            if (path.empty())
                return where + "no file name in the link " + Printable(d.link) + "; give one with -o FILE";
        }
        // Joined after the check on list names, so that check judges only what the list wrote: the
        // user's own DIR may be rooted or hold "..".
        if (!o.directory.empty() && !host::IsRooted(path))
            path = o.directory + (o.directory.back() == '/' ? "" : "/") + path;
        const host::PathKind kind = host::TargetKindOf(path);
        if (path.back() == '/' || kind == host::PathKind::kFolder)
            return where + "the save path " + Printable(path) +
                   " is a folder; give a file name (-C DIR saves into a folder)";
        if (kind != host::PathKind::kNone && kind != host::PathKind::kRegular)
            return where + "the save path " + Printable(path) + " is " + NotRegularKind(kind) +
                   ", not a regular file: the download component needs a regular file it can seek in (it "
                   "writes SAVE_PATH.lmd and moves it onto SAVE_PATH when done)";
        if (!IsValidUtf8(path))
            return where + "the save path " + Printable(path) +
                   " is not UTF-8 text; the download component takes UTF-8 file names only";
        // One download's move or record delete would take the other's file:
        // refused, however the two are spelled.
        const std::string key = SavePathKey(path);
        // All three names are looked up, as a clash can come from either side. With "a.mp4" first
        // and "a.mp4.lmd" second, the new save path meets the old partial file; in the reverse
        // order, the new partial file meets the old save path.
        for (int mine = 0; mine < 3; ++mine) {
            const auto found = files.find(key + kFiles[mine]);
            if (found == files.end()) continue;
            const std::string& them = found->second.first;
            const int theirs = found->second.second;
            if (mine == 0 && theirs == 0)
                return where + "two downloads into the same save path " + Printable(path) +
                       (them == path ? std::string() : " (given before as " + Printable(them) + ")");
            // One of mine and theirs is 0 here, so their sum is the index of the other. The side
            // with 0 is the save path that is at the same time a partial file or record of the
            // owner's download.
            const std::string& side = mine == 0 ? path : them;
            const std::string& owner = mine == 0 ? them : path;
            return where + "the save path " + Printable(side) + " is " + kFileWords[mine + theirs] +
                   " of the download into " + Printable(owner) + "; give it another name";
        }
        // Entered only once none of the three names was found, so each emplace adds a new key. The
        // path is stored as well as the key, so a later message can show the spelling in use.
        for (int mine = 0; mine < 3; ++mine) files.emplace(key + kFiles[mine], std::make_pair(path, mine));
        d.savePath = path;
    }
    return {};
}

}  // namespace lmvod::cli
