// The cookie store's rules: reading a write, matching cookies to requests,
// the engine's line format.

#include "web/cookie_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "web/curl_ptr.h"

namespace qm::inet {
namespace {

// Lowercases ASCII only: every byte outside A–Z, including every byte of 0x80 or above, passes
// unchanged, so comparisons never depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips only spaces and tabs at both ends. Other control bytes stay in place, which is why
// callers check for them on the untrimmed text.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `host` lies in `domain` (ASCII case ignored): the domain itself or
// a host below it.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (iequals(host, domain)) return true;
  // The byte just before the suffix must be a dot: "a.example.com" lies in "example.com", but
  // "badexample.com" does not, because the byte before the suffix is 'b'.
  return host.size() > domain.size() && iequals(host.substr(host.size() - domain.size()), domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// An IP address as a host: cookies for it are never domain cookies.
bool is_ip_host(std::string_view host) {
  return host.starts_with('[') ||
         (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// Whether a request for `request_path` carries a cookie of `cookie_path`.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  // A cookie path "/docs" matches "/docs" and "/docs/a" but not "/docsx". A cookie path "/docs/"
  // matches "/docs/a" through the ends_with test. The equal-size test comes first, so the index
  // read after it is always in range.
  if (!request_path.starts_with(cookie_path)) return false;
  return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
         request_path[cookie_path.size()] == '/';
}

// The path a cookie without a path attribute gets: the request path up to
// its last "/", or "/".
std::string default_path(std::string_view request_path) {
  // "/a/b/c" gives "/a/b"; "/a", whose last slash is at position 0, and a path with no slash both
  // give "/".
  const std::size_t last = request_path.rfind('/');
  if (last == std::string_view::npos || last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

// A byte that would break an engine line or a cookie header.
bool unsafe_for_line(std::string_view text) {
  // Tab counts as unsafe too, which matters because tabs separate the fields of an engine line.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::optional<Target> parse_target(const Text& url) {
  UrlPtr parsed(curl_url());
  // The default scheme lets "host/path" with no scheme parse, and schemes libcurl does not support
  // are still accepted, so only the host and path matter.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) {
      return std::nullopt;
    }
    const CurlString owned(raw);
    return std::string(raw);
  };
  Target target;
  const std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  const std::optional<std::string> host = part(CURLUPART_HOST);
  // A URL with no host, or an empty one, has nowhere to keep cookies, so it yields no target.
  if (!host || host->empty()) return std::nullopt;
  // Only an https scheme, matched without regard to case, makes the target secure. A missing or
  // non-slash path becomes "/", and the host is lowercased.
  target.secure = scheme && iequals(*scheme, "https");
  target.host = lower(*host);
  target.path = part(CURLUPART_PATH).value_or("/");
  if (target.path.empty() || target.path.front() != '/') target.path = "/";
  return target;
}

std::optional<CookieWrite> parse_cookie_write(const std::optional<Target>& target, const Text& name,
                                              const Text& data, long long now) {
  // Control bytes are refused before trimming: a tab around a name would
  // otherwise vanish and the write land on another cookie.
  const std::string_view cookie_name = trim(name.view());
  if (!target || cookie_name.empty() || unsafe_for_line(name.view()) ||
      cookie_name.find_first_of("=;") != std::string_view::npos || unsafe_for_line(data.view())) {
    return std::nullopt;
  }
  CookieWrite write;
  write.host = target->host;
  write.name = std::string(cookie_name);
  // The cookie starts as host-only on the request host, and a valid domain attribute widens it.
  write.domain = target->host;
  write.path = default_path(target->path);

  std::optional<long long> expires;
  std::optional<long long> max_age;
  std::string_view rest = data.view();
  bool first = true;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view item = trim(rest.substr(0, semicolon));
    if (first) {
      // The first item is the value, kept whole including any '='. For data "a=b; path=/x" the
      // value is "a=b" and the path is "/x".
      write.value = std::string(item);
      first = false;
    } else if (!item.empty()) {
      const std::size_t eq = item.find('=');
      const std::string_view key = trim(item.substr(0, eq));
      // An attribute without '=' gets an empty value, which is how flags such as "secure" arrive.
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
      if (iequals(key, "domain")) {
        std::string_view domain = value;
        while (domain.starts_with('.')) domain.remove_prefix(1);
        // Leading dots are dropped, so ".example.com" and "example.com" mean the same domain. A
        // domain made only of dots is ignored, and the cookie stays host-only.
        if (!domain.empty()) {
          const std::string wanted = lower(domain);
          // A domain cookie only for a domain the host lies in; a domain of
          // one label only when it is the host itself.
          if (!domain_matches(target->host, wanted)) return std::nullopt;
          if (is_ip_host(target->host) && wanted != target->host) return std::nullopt;
          if (wanted.find('.') == std::string::npos && wanted != target->host) return std::nullopt;
          write.domain = wanted;
          write.host_only = false;
        }
      } else if (iequals(key, "path")) {
        // A path that does not start with "/" is ignored, and the default path is kept.
        if (value.starts_with('/')) write.path = std::string(value);
      } else if (iequals(key, "expires")) {
        const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
        // curl_getdate returns -1 for a date it cannot read, and then the attribute is ignored.
        if (when != -1) expires = static_cast<long long>(when);
      } else if (iequals(key, "max-age")) {
        const std::string digits(value);
        char* end = nullptr;
        const long long seconds = std::strtoll(digits.c_str(), &end, 10);
        if (!digits.empty() && end != nullptr && *end == '\0') {
          // Max-Age counts only when strtoll consumed the whole value. Values of zero or less
          // become 0, and huge ones are capped at 2^40 seconds so that now + max_age cannot
          // overflow.
          max_age = seconds <= 0 ? 0 : (seconds > (1LL << 40) ? (1LL << 40) : seconds);
        }
      } else if (iequals(key, "secure")) {
        write.secure = true;
      }  // every other attribute (HttpOnly, SameSite, ...) means nothing here
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  // Max-Age wins over Expires whatever their order. With now = 1000, max-age=60 gives 1060, while
  // max-age=0 or an expiry at or before now gives -1.
  if (max_age) {
    write.expires = *max_age <= 0 ? -1 : now + *max_age;
  } else if (expires) {
    write.expires = *expires <= now ? -1 : *expires;
  }
  return write;
}

// Splits the line on tabs into at most seven fields. The seventh field takes the rest of the line,
// tabs included, and six fields mean an empty value. The fields are views into the caller's
// buffer, so that buffer must outlive the result.
std::optional<StoredCookie> parse_stored_line(std::string_view line) {
  StoredCookie cookie;
  cookie.line = line;
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) line.remove_prefix(kHttpOnly.size());
  std::array<std::string_view, 7> fields;
  std::size_t n = 0;
  while (n < fields.size()) {
    const std::size_t tab = n + 1 < fields.size() ? line.find('\t') : std::string_view::npos;
    fields[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (n < 6) return std::nullopt;
  cookie.domain = fields[0];
  if (cookie.domain.starts_with('.')) cookie.domain.remove_prefix(1);
  cookie.tailmatch = fields[1] == "TRUE";
  cookie.path = fields[2];
  cookie.secure = fields[3] == "TRUE";
  // An expiry field that is not a number leaves cookie.expires at whatever value StoredCookie
  // starts with.
  std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
  cookie.name = fields[5];
  cookie.value = n == 7 ? fields[6] : std::string_view();
  return cookie;
}

// Fields come in the order parse_stored_line reads them. A domain cookie gets a leading dot and
// TRUE, for example ".example.com\tTRUE\t/\tFALSE\t0\tid\t42", while a host-only cookie gets
// neither.
std::string stored_line(const CookieWrite& write) {
  return (write.host_only ? "" : ".") + write.domain + "\t" + (write.host_only ? "FALSE" : "TRUE") +
         "\t" + write.path + "\t" + (write.secure ? "TRUE" : "FALSE") + "\t" +
         std::to_string(write.expires) + "\t" + write.name + "\t" + write.value;
}

// The domain, flags, path and name are copied exactly as stored, so the engine matches this line
// to the same cookie. Only the expiry, 1, and the empty value differ.
std::string deletion_line(const StoredCookie& cookie) {
  // An expiry long past: the engine takes it in place of the cookie, never
  // sends it, and drops it at its next addition.
  return std::string(cookie.tailmatch ? "." : "") + std::string(cookie.domain) + "\t" +
         (cookie.tailmatch ? "TRUE" : "FALSE") + "\t" + std::string(cookie.path) + "\t" +
         (cookie.secure ? "TRUE" : "FALSE") + "\t1\t" + std::string(cookie.name) + "\t";
}

bool sent_to_host(const StoredCookie& cookie, std::string_view host) {
  // A tail-matching cookie reaches hosts below its domain unless the host is an IP address;
  // otherwise the host must equal the domain.
  return cookie.tailmatch && !is_ip_host(host) ? domain_matches(host, cookie.domain)
                                               : iequals(host, cookie.domain);
}

bool sent_with(const StoredCookie& cookie, const Target& target, long long now) {
  // An expiry of 0 means the cookie has none and is always sent; otherwise the expiry must be
  // later than now.
  return sent_to_host(cookie, target.host) && path_matches(target.path, cookie.path) &&
         (!cookie.secure || target.secure) && (cookie.expires == 0 || cookie.expires > now);
}

bool deletion_reaches(const CookieWrite& write, const StoredCookie& cookie) {
  // A write reaches a stored cookie with the same name (case ignored) that would be sent to the
  // writing host, whose domain lies within the write's domain and whose path lies under the
  // write's path. A write for "/" therefore also reaches a cookie stored for "/a".
  return iequals(cookie.name, write.name) && sent_to_host(cookie, write.host) &&
         domain_matches(cookie.domain, write.domain) && path_matches(cookie.path, write.path);
}

}  // namespace qm::inet
