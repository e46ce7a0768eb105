// Clean texts, the events a run streams, and the output formats.
#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "cli/cli_internal.h"

namespace qm::cli {

namespace {

using nlohmann::json;

// Calls `each(code_point, bytes)` for every character of `utf8`; an
// ill-formed sequence comes as one negative code point.
template <typename Each>
void for_each_character(std::string_view utf8, Each each) {
  // U8_NEXT moves i past one character and sets c negative for an ill-formed sequence; the
  // callback returns false to stop early.
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!each(c, utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))))
      return;
  }
}

// Nonspacing and enclosing marks and format characters take no column; East Asian wide and
// fullwidth characters take two, so "电脑" is four columns.
std::size_t columns_of(UChar32 c) {
  const auto category = U_GET_GC_MASK(c);
  if ((category & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) != 0) return 0;
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// These names are what event lines store and what named() matches when parsing, so renaming one
// stops lines with the old name from parsing.
const char* kind_name(RunRequest::Kind kind) {
  switch (kind) {
    case RunRequest::Kind::kProbe: return "probe";
    case RunRequest::Kind::kHarvest: return "harvest";
    case RunRequest::Kind::kQuestion: return "question";
  }
  return "";
}

const char* outcome_name(RequestOutcome::Kind kind) {
  switch (kind) {
    case RequestOutcome::Kind::kAnswered: return "answered";
    case RequestOutcome::Kind::kIncomplete: return "incomplete";
    case RequestOutcome::Kind::kNoConnection: return "no-connection";
    case RequestOutcome::Kind::kTimedOut: return "timed-out";
  }
  return "";
}

const char* fate_name(QuestionFate::Kind kind) {
  switch (kind) {
    case QuestionFate::Kind::kListed: return "listed";
    case QuestionFate::Kind::kFilteredOut: return "filtered-out";
    case QuestionFate::Kind::kFailed: return "failed";
    case QuestionFate::Kind::kEmpty: return "empty";
  }
  return "";
}

// The enumerator whose name is `name`, among `count` values from 0.
template <typename Enum, typename Name>
std::optional<Enum> named(const std::string& name, int count, Name name_of) {
  for (int i = 0; i < count; ++i) {
    if (name == name_of(static_cast<Enum>(i))) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// A field as RFC 4180 wants it, neutralised first: a spreadsheet program
// may run a field that begins with =, +, -, @, a tab or a CR as a formula;
// an apostrophe before it makes it text.
std::string csv_field(const std::string& field) {
  // "=SUM(A1)" becomes "'=SUM(A1)"; an empty field is left as it is.
  const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) !=
                                             std::string_view::npos;
  const std::string text = formula ? "'" + field : field;
  // A field with a comma, quote, CR or LF is wrapped in quotes with each quote doubled, so a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// An ill-formed sequence becomes one fixed three-byte replacement, and each C0 or C1 control and
// DEL becomes a space, so a clean field holds no tab or line break; the TSV output relies on this.
std::string clean_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for_each_character(utf8, [&out](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
    } else {
      out += bytes;
    }
    return true;
  });
  return out;
}

// Each ill-formed sequence counts as one column.
std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for_each_character(utf8, [&width](UChar32 c, std::string_view) {
    width += c < 0 ? 1 : columns_of(c);
    return true;
  });
  return width;
}

// Stops at the first character that would pass columns, so a wide character at the edge is dropped
// whole: "电脑" in 3 columns gives "电".
std::string fit_columns(std::string_view utf8, std::size_t columns) {
  std::string out;
  std::size_t width = 0;
  for_each_character(utf8, [&](UChar32 c, std::string_view bytes) {
    width += c < 0 ? 1 : columns_of(c);
    if (width > columns) return false;
    out += bytes;
    return true;
  });
  return out;
}

// Addresses pass through utf8_from_gbk before they reach an event.
Event event_from(const RunRequest& request) {
  Event e;
  e.type = Event::Type::kRequest;
  e.request = request.kind;
  e.search_offset = request.search_offset;
  e.address = utf8_from_gbk(request.address);
  e.attempt = request.attempt;
  return e;
}

// An outcome is its request's event with the result added, and a retry below is an outcome with
// the wait before the next attempt.
Event event_from(const RunRequest& request, const RequestOutcome& outcome) {
  Event e = event_from(request);
  e.type = Event::Type::kOutcome;
  e.outcome = outcome;
  return e;
}

Event retry_event(const RunRequest& request, const RequestOutcome& outcome,
                  std::chrono::milliseconds wait) {
  Event e = event_from(request, outcome);
  e.type = Event::Type::kRetry;
  e.wait = wait;
  return e;
}

Event event_from(const QuestionFate& fate) {
  Event e;
  e.type = Event::Type::kQuestion;
  e.fate = fate.kind;
  e.search_offset = fate.search_offset;
  e.position = fate.position;
  e.address = utf8_from_gbk(fate.address);
  e.id = utf8_from_gbk(fate.id);
  e.title = utf8_from_gbk(fate.title);
  e.keyword_tested = fate.keyword_tested;
  e.keyword_found = fate.keyword_found;
  e.recalled = fate.recalled;
  return e;
}

// Every line carries pn and address, then the keys of its type; the replace error handler keeps
// invalid UTF-8 from throwing, and no indent keeps the event on one line.
std::string event_line(const Event& e) {
  json j;
  j["pn"] = e.search_offset;
  j["address"] = e.address;
  switch (e.type) {
    case Event::Type::kRequest:
      j["event"] = "request";
      j["kind"] = kind_name(e.request);
      j["attempt"] = e.attempt;
      break;
    case Event::Type::kOutcome:
    case Event::Type::kRetry:
      j["event"] = e.type == Event::Type::kRetry ? "retry" : "outcome";
      j["kind"] = kind_name(e.request);
      j["outcome"] = outcome_name(e.outcome.kind);
      j["status"] = e.outcome.status;
      j["reason"] = e.outcome.reason;
      j["retry_after_s"] = e.outcome.retry_after.count();
      j["attempt"] = e.attempt;
      j["wait_ms"] = e.wait.count();
      break;
    case Event::Type::kPace:
      j["event"] = "pace";
      j["wait_ms"] = e.wait.count();
      break;
    case Event::Type::kQuestion:
      j["event"] = "question";
      j["fate"] = fate_name(e.fate);
      j["position"] = e.position;
      j["id"] = e.id;
      j["title"] = e.title;
      j["keyword_tested"] = e.keyword_tested;
      j["keyword_found"] = e.keyword_found;
      j["recalled"] = e.recalled;
      break;
    case Event::Type::kPage:
      j["event"] = "page";
      break;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Parsing without exceptions gives a non-object for bad JSON; a missing key or wrong type throws
// inside the try and also gives nullopt. Page and pace need only pn and address, question needs a
// known fate, and every other type needs a known kind and an attempt.
std::optional<Event> event_parse(std::string_view line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Event e;
  try {
    e.search_offset = j.at("pn").get<std::int32_t>();
    e.address = j.at("address").get<std::string>();
    const std::string type = j.at("event").get<std::string>();
    if (type == "page") {
      e.type = Event::Type::kPage;
      return e;
    }
    if (type == "pace") {
      e.type = Event::Type::kPace;
      e.wait = std::chrono::milliseconds(j.at("wait_ms").get<std::int64_t>());
      return e;
    }
    if (type == "question") {
      const auto fate = named<QuestionFate::Kind>(j.at("fate").get<std::string>(), 4, fate_name);
      if (!fate) return std::nullopt;
      e.type = Event::Type::kQuestion;
      e.fate = *fate;
      e.position = j.at("position").get<int>();
      e.id = j.at("id").get<std::string>();
      e.title = j.at("title").get<std::string>();
      e.keyword_tested = j.at("keyword_tested").get<bool>();
      e.keyword_found = j.at("keyword_found").get<bool>();
      e.recalled = j.at("recalled").get<bool>();
      return e;
    }
    const auto kind = named<RunRequest::Kind>(j.at("kind").get<std::string>(), 3, kind_name);
    if (!kind) return std::nullopt;
    e.request = *kind;
    e.attempt = j.at("attempt").get<int>();
    if (type == "request") {
      e.type = Event::Type::kRequest;
      return e;
    }
    const auto outcome =
        named<RequestOutcome::Kind>(j.at("outcome").get<std::string>(), 4, outcome_name);
    // A type that is none of the known ones ends here, even with a valid kind and outcome.
    if ((type != "outcome" && type != "retry") || !outcome) return std::nullopt;
    e.type = type == "retry" ? Event::Type::kRetry : Event::Type::kOutcome;
    e.outcome.kind = *outcome;
    e.outcome.status = j.at("status").get<int>();
    e.outcome.reason = j.at("reason").get<std::string>();
    e.outcome.retry_after = std::chrono::seconds(j.at("retry_after_s").get<std::int64_t>());
    e.wait = std::chrono::milliseconds(j.at("wait_ms").get<std::int64_t>());
    return e;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The same four keys that known_parse reads back.
std::string known_line(const store::Known& known) {
  const json j = {{"id", known.id},
                  {"title", known.title},
                  {"address", known.address},
                  {"keyword_held", known.keyword_held}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Any missing key or wrong type gives nullopt rather than a partial record.
std::optional<store::Known> known_parse(std::string_view line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    return store::Known{j.at("id").get<std::string>(), j.at("title").get<std::string>(),
                        j.at("address").get<std::string>(), j.at("keyword_held").get<bool>()};
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Only TSV and CSV have a header row, CSV ending it with CR LF as its records do; the bom bytes
// come first for every format when asked for.
std::string output_head(Format format, bool bom) {
  std::string head = bom ? "\xEF\xBB\xBF" : "";
  switch (format) {
    case Format::kTsv:
      head += "keyword\tpn\tposition\tid\taddress\ttitle\tkeyword_tested\n";
      break;
    case Format::kCsv:
      head += "keyword,pn,position,id,address,title,keyword_tested\r\n";
      break;
    case Format::kLines:
    case Format::kJsonl:
    case Format::kXlsx:
      break;
  }
  return head;
}

// TSV fields are written unquoted; the lines format keeps only the title; the xlsx case gives
// nothing, since its records go to the workbook.
std::string output_record(Format format, const Record& r) {
  const char* tested = r.keyword_tested ? "true" : "false";
  switch (format) {
    case Format::kLines:
      return r.title + "\n";
    case Format::kTsv:
      // Clean fields hold no tab and no line break.
      return r.keyword + "\t" + std::to_string(r.pn) + "\t" + std::to_string(r.position) + "\t" +
             r.id + "\t" + r.address + "\t" + r.title + "\t" + tested + "\n";
    case Format::kCsv:
      return csv_field(r.keyword) + "," + std::to_string(r.pn) + "," +
             std::to_string(r.position) + "," + csv_field(r.id) + "," + csv_field(r.address) +
             "," + csv_field(r.title) + "," + tested + "\r\n";
    case Format::kJsonl: {
      // ordered_json keeps the keys in the order of the CSV columns.
      const nlohmann::ordered_json j = {{"keyword", r.keyword}, {"pn", r.pn},       {"position", r.position},
                      {"id", r.id},           {"address", r.address}, {"title", r.title},
                      {"keyword_tested", r.keyword_tested}};
      return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    }
    case Format::kXlsx:
      break;
  }
  return {};
}

}  // namespace qm::cli
