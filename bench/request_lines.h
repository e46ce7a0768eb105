// What the exchange worker sends for a GET with no extra headers of the
// caller's, for the libcurl programs the benchmarks hold it against: its
// agent, and its header lines in order followed by the entries that keep
// libcurl's own lines out.
#pragma once

#include <string>
#include <vector>

namespace qm::bench {

inline constexpr const char* kExchangeAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 2.0.50727; "
    ".NET CLR 3.0.04506.648; .NET CLR 3.5.21022)";

inline std::vector<std::string> exchange_header_lines(const std::string& url) {
  return {"Accept: image/gif, image/bmp, image/x-xbitmap, image/jpeg, image/pjpeg, "
          "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
          "application/msword, */*",
          "Referer: " + url,
          "Accept-Language: zh-cn",
          "Accept:",
          "Expect:",
          "Content-Type:",
          "Content-Length:"};
}

}  // namespace qm::bench
