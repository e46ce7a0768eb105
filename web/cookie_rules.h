// Internal to web/: the rules of the cookie store, apart from its engine:
// how a cookie write is read, which cookies a request carries and which a
// deletion reaches, and the engine's line format. Functions of their
// arguments alone, thread-safe; the fuzz target runs them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"

namespace qm::inet {

// The parts of an address that cookies are matched by.
struct Target {
  bool secure = false;
  std::string host;  // lower case
  std::string path;  // begins with "/"
};
// Nullopt for an address without a host.
std::optional<Target> parse_target(const Text& url);

// One cookie write, read from an address, a name and cookie data
// ("value; expires=...; path=...; domain=...", attributes in any order,
// unknown ones ignored).
struct CookieWrite {
  std::string host;  // the address's host, lower case
  std::string name;
  std::string value;
  std::string domain;     // lower case, without a leading dot
  bool host_only = true;  // no domain attribute: for the address's host alone
  std::string path;
  bool secure = false;
  long long expires = 0;  // seconds since 1970; 0: session; -1: delete now
};

// The write of `name` and `data` for an address read as `target` (nullopt:
// an address without a host). Nullopt when the store must refuse the write:
// no host, an empty name or one holding "=", ";" or control bytes, control
// bytes in the data, or a domain the host does not lie in. `now` in seconds
// since 1970 decides whether an expiry has passed.
std::optional<CookieWrite> parse_cookie_write(const std::optional<Target>& target, const Text& name,
                                              const Text& data, long long now);

// One cookie as the engine lists it; the views point into the listed line.
struct StoredCookie {
  std::string_view line;    // as listed
  std::string_view domain;  // without a leading dot, in the case it was set
  bool tailmatch = false;   // a domain cookie: sent to hosts below the domain too
  std::string_view path;
  bool secure = false;
  long long expires = 0;  // 0: ends with the session
  std::string_view name;
  std::string_view value;
};
// Reads one Netscape-format line as the engine lists it; nullopt for a line
// with too few fields.
std::optional<StoredCookie> parse_stored_line(std::string_view line);

// The line that puts `write` (not a deletion) into the engine.
std::string stored_line(const CookieWrite& write);
// The line that takes the place of `cookie` and deletes it.
std::string deletion_line(const StoredCookie& cookie);

// Whether a request to `host` (lower case) carries `cookie`, its path aside.
bool sent_to_host(const StoredCookie& cookie, std::string_view host);
// Whether a request to `target` carries `cookie` at `now`.
bool sent_with(const StoredCookie& cookie, const Target& target, long long now);
// Whether the deletion `write` reaches `cookie`: every cookie of its name
// (case ignored, as the engine replaces one) that it could have written, on
// its path or below, for its domain or any domain between it and the host.
bool deletion_reaches(const CookieWrite& write, const StoredCookie& cookie);

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view text);

}  // namespace qm::inet
