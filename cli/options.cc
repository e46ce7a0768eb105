// The collector's command line, with getopt_long.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <unicode/utf8.h>

#include "cli/cli_internal.h"
#include "cli/i18n.h"
#include "web/web.h"

namespace qm::cli {

namespace {

// --help, in parts that translate one by one. Each part keeps the layout of
// the whole: the option column 28 columns wide, lines of at most 79 columns,
// so that none wraps on a terminal of 80.
std::string help_text() {
  // Each section is looked up as one message, so a translator sees a whole section and can rewrap
  // it within the 79 columns.
  std::string text;
  /* TRANSLATORS: the start of --help. Program and option names stay as they
     are; every line of --help is at most 79 columns wide, a Chinese character
     counting two. */
  text += _("Usage: qirvomorvalin-collect [OPTION]... KEYWORD...\n"
            "Collect the question titles the site lists for each KEYWORD, one collection\n"
            "run per keyword, as the desktop window runs it.\n");
  // The blank lines between sections stay outside _(), so they are the same in every language.
  text += "\n";
  /* TRANSLATORS: a section of --help. Keep the options and their column (the
     descriptions begin at column 29) in ASCII; wrap the descriptions so that
     no line is wider than 79 columns, a Chinese character counting two. */
  text += _("Input:\n"
            "  -f, --keywords-file=FILE  also take keywords from FILE (UTF-8, one a line;\n"
            "                            blank lines and lines starting with # are skipped);\n"
            "                            - is standard input\n"
            "      --exact               list only questions whose page holds the keyword\n"
            "      --max-pages=N         walk at most N result pages per keyword\n");
  text += "\n";
  /* TRANSLATORS: a section of --help, laid out as the one before. Format
     names (lines, tsv, csv, jsonl, xlsx) stay as they are. */
  text += _("Output:\n"
            "  -o, --output=FILE         write to FILE (- is standard output, the default);\n"
            "                            FILE is replaced when the batch ends or is\n"
            "                            interrupted, and kept as it was when the site could\n"
            "                            not be reached\n"
            "      --format=FORMAT       lines (titles only, the default), tsv, csv, jsonl,\n"
            "                            or xlsx (an Excel workbook; not to a terminal)\n"
            "      --bom                 begin with a UTF-8 byte-order mark (not with jsonl\n"
            "                            or xlsx)\n"
            "  -u, --unique              write each question once, by its identifier, across\n"
            "                            all keywords\n"
            "  -v, --verbose             one line on standard error per failed request\n"
            "  -q, --quiet               errors only on standard error\n");
  text += "\n";
  /* TRANSLATORS: a section of --help, laid out as the one before. */
  text += _("Store (SQLite):\n"
            "      --db=FILE             keep what was collected in the store FILE, created\n"
            "                            on first use: questions, where and when they were\n"
            "                            seen, and each batch's keyword runs\n"
            "      --new                 write only the questions the store has never\n"
            "                            recorded under their keyword, and fetch no page of\n"
            "                            those it has (needs --db)\n"
            "      --resume              go on with the store's last batch of the same\n"
            "                            keywords: only the keywords whose run did not end\n"
            "                            complete are run, and the output is the whole\n"
            "                            batch's (needs --db)\n");
  text += "\n";
  /* TRANSLATORS: a section of --help, laid out as the one before. */
  text += _("Batches and network:\n"
            "  -j, --jobs=N              run up to N keywords at once, each in a process of\n"
            "                            its own (default 1); output stays in keyword order\n"
            "      --delay=MS            pause MS milliseconds before each request\n"
            "                            (default 0)\n"
            "      --timeout=SECONDS     give up on a page after SECONDS (default 60)\n"
            "      --retries=N           ask a request again up to N more times after a\n"
            "                            transient fault (default 3; 0: never)\n"
            "      --retry-delay=SECONDS the longest wait before the first retry (default\n"
            "                            1; fractions allowed), doubled for each further\n"
            "                            retry, up to 60\n"
            "      --max-wait=SECONDS    wait out a Retry-After of up to SECONDS (default\n"
            "                            300); a longer one fails the request\n"
            "      --proxy=URL           send every request through the HTTP proxy URL;\n"
            "                            without it, http_proxy and no_proxy are honoured\n"
            "      --connect-to=HOST:PORT:ADDR:PORT\n"
            "                            send requests for HOST:PORT to ADDR:PORT instead\n");
  text += "\n";
  /* TRANSLATORS: the end of --help's options, laid out as the sections before. */
  text += _("  -h, --help                show this help and exit\n"
            "  -V, --version             show the version and exit\n");
  text += "\n";
  /* TRANSLATORS: a paragraph of --help. Format names, field names (keyword,
     pn, position, id, address, title, keyword_tested), TRUE, FALSE and the
     characters = + - @ stay as they are; lines of at most 79 columns. */
  text += _("Formats: tsv, csv, jsonl and xlsx write, for each title, keyword, pn (the\n"
            "result page's offset), position (on that page, from 1), id, address, title\n"
            "and keyword_tested (true with --exact). tsv, csv and xlsx begin with a\n"
            "header row. csv follows RFC 4180 (CRLF line ends, fields with commas or\n"
            "quotes quoted), and a field that begins with =, +, -, @, a tab or a carriage\n"
            "return gets an apostrophe (') in front, so that a spreadsheet program does\n"
            "not run it as a formula; tsv and jsonl keep every field as it is. xlsx is an\n"
            "Excel workbook of one sheet, its header row frozen: texts (identifiers too)\n"
            "are text cells, never formulas or numbers; pn and position are numbers and\n"
            "keyword_tested is TRUE or FALSE. It goes to -o FILE, or to standard output\n"
            "when that is a file or a pipe. Every control character in a title or\n"
            "keyword is written as a blank, so a field never holds a tab or a line break\n"
            "and every title is one line.\n");
  text += "\n";
  /* TRANSLATORS: a paragraph of --help; lines of at most 79 columns. */
  text += _("Busy sites: a status of 408, 425, 429, 500, 502, 503 or 504, a connection\n"
            "reset or closed before a whole answer, and a time-out are transient: the\n"
            "request is asked again after a random wait of up to --retry-delay, doubled\n"
            "for each further retry (never less than the site's Retry-After). A refused\n"
            "connection and any other status are not asked again. The site's pace: after\n"
            "a 429 or 503 the pause before each request, beyond --delay, grows by a\n"
            "quarter, to 0.2 s at least; each other answer takes a tenth of it off\n"
            "again. Each job of --jobs keeps its own pace. When the first\n"
            "request of a batch gets no answer at all, the batch ends at once (status 3).\n");
  text += "\n";
  /* TRANSLATORS: the last section of --help. Keep the statuses (0, 1, 2, 3, 4,
     130) in their column; the meanings begin at column 8. */
  text += _("Exit status:\n"
            "  0    every request was answered with a status below 400\n"
            "  1    the output could not be written (the run stops at once)\n"
            "  2    bad usage, or the keywords file could not be read\n"
            "  3    the site could not be reached at all\n"
            "  4    the batch ended, but some requests failed (no answer, time-out or\n"
            "       status 400 and above) or some keywords were skipped\n"
            "  130  interrupted (Ctrl-C, SIGTERM)\n");
  return text;
}

// The codes start at 256 so that none can equal a character getopt_long returns for a short
// option, or '?' and ':'.
enum LongOnly : int {
  kExact = 256,
  kMaxPages,
  kFormat,
  kBom,
  kDelay,
  kTimeout,
  kProxy,
  kConnectTo,
  kRetries,
  kRetryDelay,
  kMaxWait,
  // These three codes belong to the child's options, which only child_arguments writes.
  kChild,
  kPace,
  kKnown,
  kDb,
  kNew,
  kResume,
};

// Every entry has a null flag, so getopt_long returns its val, a short option's letter or a
// LongOnly code. The all-zero entry ends the table.
const option kLongOptions[] = {
    {"keywords-file", required_argument, nullptr, 'f'},
    {"exact", no_argument, nullptr, kExact},
    {"max-pages", required_argument, nullptr, kMaxPages},
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, kFormat},
    {"bom", no_argument, nullptr, kBom},
    {"unique", no_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"jobs", required_argument, nullptr, 'j'},
    {"delay", required_argument, nullptr, kDelay},
    {"timeout", required_argument, nullptr, kTimeout},
    {"proxy", required_argument, nullptr, kProxy},
    {"connect-to", required_argument, nullptr, kConnectTo},
    {"retries", required_argument, nullptr, kRetries},
    {"retry-delay", required_argument, nullptr, kRetryDelay},
    {"max-wait", required_argument, nullptr, kMaxWait},
    {"db", required_argument, nullptr, kDb},
    {"new", no_argument, nullptr, kNew},
    {"resume", no_argument, nullptr, kResume},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    // A child of a parallel batch; not for people.
    {"child-run", no_argument, nullptr, kChild},
    {"pace", required_argument, nullptr, kPace},
    {"known", no_argument, nullptr, kKnown},
    {nullptr, 0, nullptr, 0},
};

// The message from the caller comes first, after the program's name, then the hint line; the
// status is kExitUsage. The test expects 2 for these errors.
Parsed usage_error(const std::string& message) {
  Parsed parsed;
  parsed.exit_status = kExitUsage;
  parsed.text = std::string(kProgram) + ": " + message + "\n" +
                /* TRANSLATORS: the line after a usage error; %s is the program's name. */
                formatted(_("Try '%s --help'."), kProgram) + "\n";
  return parsed;
}

std::string needs_file_name(const char* option) {
  return formatted(_("option '--%s' needs a file name"), option);
}

std::string needs_store(const char* option) {
  return formatted(_("option '--%s' needs a store: give --db FILE"), option);
}

// Used by --help and --version: the text is the whole result and the status is kExitOk.
Parsed finished(std::string text) {
  Parsed parsed;
  parsed.exit_status = kExitOk;
  parsed.text = std::move(text);
  return parsed;
}

// from_chars takes no blanks and no '+', but does take '-'; negative values then fail the range
// check. For example, "12x" stops before 'x' and is refused, and "99999999999" overflows with an
// error and is refused.
std::optional<int> whole_number(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high)
    return std::nullopt;
  return value;
}

// HOST:PORT:ADDR:PORT, ADDR possibly an IPv6 address in brackets.
bool valid_connect_to(std::string_view route) {
  const std::size_t first = route.find(':');
  const std::size_t last = route.rfind(':');
  if (first == std::string_view::npos || first == 0) return false;
  const std::size_t second = route.find(':', first + 1);
  if (second == std::string_view::npos || second >= last) return false;
  return whole_number(route.substr(first + 1, second - first - 1), 1, 65535) &&
         second + 1 < last && whole_number(route.substr(last + 1), 1, 65535);
}

// Names match exactly and are lower case only; "XLSX" is refused.
std::optional<Format> format_named(std::string_view name) {
  if (name == "lines") return Format::kLines;
  if (name == "tsv") return Format::kTsv;
  if (name == "csv") return Format::kCsv;
  if (name == "jsonl") return Format::kJsonl;
  if (name == "xlsx") return Format::kXlsx;
  return std::nullopt;
}

// Whether the output (nullopt or "-": standard output) is a terminal.
bool output_is_terminal(const std::optional<std::string>& path) {
  // Standard output is descriptor 1.
  if (!path || *path == "-") return ::isatty(1) == 1;
  struct stat st {};
  // A path that does not exist yet, or names anything but a character device, is no terminal. Only
  // a character device is opened to find out.
  if (::stat(path->c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting on a device. O_NOCTTY keeps a terminal from becoming
  // the process's controlling terminal.
  const int fd = ::open(path->c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // the output's own opening reports why
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal;
}

// The option getopt_long has just refused, as the user wrote it.
std::string offending_option(char** argv) {
  const std::string_view arg = argv[optind - 1];
  // A long option is named without its value: "--colour=red" gives "--colour". A short option is
  // rebuilt from optopt, for example "-x".
  if (arg.starts_with("--")) return clean_text(arg.substr(0, arg.find('=')));
  return std::string("-") + static_cast<char>(optopt);
}

// The whole numbers options take: where each goes and its range.
struct NumberOption {
  // This is the value getopt_long returns for the option.
  int code;
  // The option's long name, used in the error message.
  const char* name;
  int low;
  int high;
};
// The ranges are inclusive. --delay is in milliseconds, so 3600000 is an hour; --timeout and
// --max-wait are in seconds, so 86400 is a day. --retry-delay is missing because it takes
// fractions.
constexpr NumberOption kNumbers[] = {
    {'j', "jobs", 1, 256},
    {kMaxPages, "max-pages", 1, 1000000},
    {kDelay, "delay", 0, 3600000},
    {kTimeout, "timeout", 1, 86400},
    {kRetries, "retries", 0, 100},
    {kMaxWait, "max-wait", 0, 86400},
    {kPace, "pace", 0, 60000},
};

// A number of seconds from 0 to 60 with up to three decimals, as milliseconds.
std::optional<std::chrono::milliseconds> seconds_value(std::string_view text) {
  double value = 0;
  // chars_format::fixed refuses exponents such as "1e1" and hexadecimal.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::fixed);
  // !(value >= 0) also refuses NaN, which from_chars can parse; infinity fails value > 60.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0) ||
      value > 60)
    return std::nullopt;
  // Further decimals are rounded to the nearest millisecond: 1.2346 gives 1234.6 + 0.5, and 1235
  // ms.
  return std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
}

}  // namespace

Parsed parse_options(int argc, char** argv) {
  Parsed parsed;
  Options& o = parsed.options;
  // opterr = 0 keeps getopt_long from printing its own English messages.
  opterr = 0;  // our own messages
  // Each call scans from argv[1] again, whatever an earlier call left in optind.
  optind = 1;
  for (;;) {
    int index = -1;
    // The leading ':' makes a missing value return ':' rather than '?', so the two errors get
    // different messages. getopt_long moves keywords after the options, so they may come first on
    // the command line.
    const int c = getopt_long(argc, argv, ":f:o:uvqj:hV", kLongOptions, &index);
    if (c == -1) break;
    // When an option has no value, value is empty, which the checks below refuse where a value is
    // needed.
    const std::string_view value = optarg != nullptr ? optarg : "";
    std::optional<int> number;
    // The numeric options are checked here, before the switch. The *number reads below are
    // therefore always set; --jobs=0, for example, stops here.
    for (const NumberOption& n : kNumbers) {
      if (n.code != c) continue;
      number = whole_number(value, n.low, n.high);
      if (!number)
        return usage_error(formatted(_("option '--%s' wants a whole number from %d to %d, not '%s'"),
                                     n.name, n.low, n.high, clean_text(value).c_str()));
    }
    switch (c) {
      case 'f':
        // An empty value, as in --keywords-file=, is refused like a missing file name.
        if (value.empty()) return usage_error(needs_file_name("keywords-file"));
        o.keywords_file = std::string(value);
        break;
      case 'o':
        if (value.empty()) return usage_error(needs_file_name("output"));
        o.output = std::string(value);
        break;
      case 'u': o.unique = true; break;
      case 'v': o.verbose = true; break;
      case 'q': o.quiet = true; break;
      case 'j': o.jobs = *number; break;
      // --help and --version end parsing at once. Later options and the checks after the loop are
      // skipped, though an earlier bad option has already failed.
      case 'h': return finished(help_text());
      case 'V': return finished(std::string(kProgram) + " " + QM_VERSION + "\n");
      case kExact: o.exact = true; break;
      case kMaxPages: o.max_pages = *number; break;
      case kFormat:
        if (auto format = format_named(value)) {
          o.format = *format;
          break;
        }
        return usage_error(formatted(
            _("option '--format' wants lines, tsv, csv or jsonl (text), or xlsx (a workbook), "
              "not '%s'"),
            clean_text(value).c_str()));
      case kBom: o.bom = true; break;
      case kDelay: o.delay_ms = *number; break;
      case kTimeout: o.timeout_seconds = *number; break;
      case kProxy:
        // An empty value, or one inet_address_is_requestable refuses, gets the example in the
        // message.
        if (value.empty() || !inet_address_is_requestable(value))
          return usage_error(_("option '--proxy' wants a proxy address such as http://HOST:PORT"));
        o.proxy = std::string(value);
        break;
      case kConnectTo:
        if (!valid_connect_to(value))
          return usage_error(formatted(_("option '--connect-to' wants HOST:PORT:ADDR:PORT, not '%s'"),
                                       clean_text(value).c_str()));
        o.connect_to = std::string(value);
        break;
      case kRetries: o.retries = *number; break;
      case kRetryDelay:
        // --retry-delay takes fractions, so it goes through seconds_value rather than kNumbers.
        if (auto delay = seconds_value(value)) {
          o.retry_delay = *delay;
          break;
        }
        return usage_error(
            formatted(_("option '--retry-delay' wants a number of seconds from 0 to 60, not '%s'"),
                      clean_text(value).c_str()));
      case kMaxWait: o.max_wait_seconds = *number; break;
      case kChild: o.child = true; break;
      case kPace: o.pace_ms = std::chrono::milliseconds(*number); break;
      case kKnown: o.child_known = true; break;
      case kDb:
        if (value.empty()) return usage_error(needs_file_name("db"));
        o.db = std::string(value);
        break;
      case kNew: o.only_new = true; break;
      case kResume: o.resume = true; break;
      // A missing value comes here because of the leading ':'. Any option not in the tables
      // reaches default.
      case ':':
        return usage_error(formatted(_("option '%s' needs a value"), offending_option(argv).c_str()));
      default:
        return usage_error(formatted(_("option '%s' is not known"), offending_option(argv).c_str()));
    }
  }
  // These are what getopt_long left after the options, including everything after "--".
  for (int i = optind; i < argc; ++i) o.keywords.emplace_back(argv[i]);
  // These checks run after the whole command line is read, so the order of options does not
  // matter. For example, "--bom --format=jsonl" is refused like "--format=jsonl --bom".
  if (o.quiet && o.verbose)
    return usage_error(_("options '--quiet' and '--verbose' exclude each other"));
  if (o.bom && o.format == Format::kJsonl)
    return usage_error(_("option '--bom' does not go with JSON Lines"));
  if (o.bom && o.format == Format::kXlsx)
    return usage_error(_("option '--bom' does not go with a workbook (--format=xlsx)"));
  // Checked only once --format and --output are both known.
  if (o.format == Format::kXlsx && output_is_terminal(o.output))
    return usage_error(
        _("a workbook (--format=xlsx) cannot be written to a terminal: give --output FILE, or "
          "send standard output to a file or a pipe"));
  // A keywords file counts here before it is read; its being empty is found later.
  if (o.keywords.empty() && !o.keywords_file) return usage_error(_("no keyword given"));
  if (o.resume && !o.db) return usage_error(needs_store("resume"));
  if (o.only_new && !o.db) return usage_error(needs_store("new"));
  // A child runs exactly one keyword, the one child_arguments writes after "--".
  if (o.child && o.keywords.size() != 1) return usage_error(_("a child run takes one keyword"));
  return parsed;
}

// This builds a child's command line, with kProgram as argv[0]. It leaves out -o, --format, -u,
// -v, -q and --db, and adds --pace and --known from the arguments.
std::vector<std::string> child_arguments(const Options& o, const std::string& keyword,
                                         std::chrono::milliseconds pace, bool known) {
  std::vector<std::string> args = {kProgram, "--child-run"};
  if (o.exact) args.emplace_back("--exact");
  if (o.max_pages) args.push_back("--max-pages=" + std::to_string(*o.max_pages));
  args.push_back("--delay=" + std::to_string(o.delay_ms));
  args.push_back("--timeout=" + std::to_string(o.timeout_seconds));
  args.push_back("--retries=" + std::to_string(o.retries));
  // Seconds are written with exactly three decimals, which seconds_value reads back to the same
  // milliseconds. 1500 ms gives "1" and "500" from "2500", so "1.500"; 50 ms gives "0.050".
  args.push_back("--retry-delay=" + std::to_string(o.retry_delay.count() / 1000) + "." +
                 std::to_string(1000 + o.retry_delay.count() % 1000).substr(1));
  args.push_back("--max-wait=" + std::to_string(o.max_wait_seconds));
  args.push_back("--pace=" + std::to_string(pace.count()));
  if (known) args.emplace_back("--known");
  if (o.proxy) args.push_back("--proxy=" + *o.proxy);
  if (o.connect_to) args.push_back("--connect-to=" + *o.connect_to);
  // "--" keeps a keyword that begins with '-' from being read as an option.
  args.emplace_back("--");
  args.push_back(keyword);
  return args;
}

std::vector<Keyword> keyword_lines(std::string_view text, const std::string& name) {
  std::vector<Keyword> out;
  // A leading UTF-8 byte-order mark is dropped, so it does not become part of the first keyword.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Every line counts, skipped ones too, so "name:line" points at the file's real line. A last
  // line without a newline is still read, and a final newline adds no empty line.
  for (long line = 1; !text.empty(); ++line) {
    const std::size_t nl = text.find('\n');
    std::string_view item = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A CRLF line loses its CR.
    if (item.ends_with('\r')) item.remove_suffix(1);
    // Only a '#' in the first column makes a comment: "  #x" is a keyword, kept with its blanks. A
    // line of blanks and tabs only is skipped.
    if (item.find_first_not_of(" \t") == std::string_view::npos || item.front() == '#') continue;
    // Each keyword keeps where it came from, such as "-:1" for standard input's first line.
    out.push_back({std::string(item), name + ":" + std::to_string(line)});
  }
  return out;
}

// Characters are counted from 1, and a bad byte's position is 1-based too. An empty keyword has no
// problem.
std::optional<std::string> keyword_problem(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  for (int n = 1; i < length; ++n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for a malformed sequence, and that reports its first byte.
    if (c < 0) return formatted(_("character %d is not UTF-8 (byte %d)"), n, start + 1);
    const std::string_view one = utf8.substr(static_cast<std::size_t>(start),
                                             static_cast<std::size_t>(i - start));
    const auto code = static_cast<unsigned>(c);
    if (c == 0) return formatted(_("character %d (U+%04X) cannot be sent"), n, code);
    // A character is kept only if it comes back from GBK as the same bytes. U+1F600 does not,
    // which the error tests expect.
    if (utf8_from_gbk(gbk_from_utf8(one)) != one)
      return formatted(_("character %d (U+%04X) has no GBK form"), n, code);
  }
  return std::nullopt;
}

}  // namespace qm::cli
