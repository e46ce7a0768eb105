// Internal to web/: owners of libcurl's C handles. Not for callers outside
// web/.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qm::inet {

// Releases a libcurl handle of type T with `Free`.
template <typename T, auto Free>
struct CurlDeleter {
  void operator()(T* handle) const noexcept { Free(handle); }
};
// One owner for a libcurl handle, released on every path.
template <typename T, auto Free>
using CurlPtr = std::unique_ptr<T, CurlDeleter<T, Free>>;

using EasyPtr = CurlPtr<CURL, curl_easy_cleanup>;
using SlistPtr = CurlPtr<curl_slist, curl_slist_free_all>;
using SharePtr = CurlPtr<CURLSH, curl_share_cleanup>;
using UrlPtr = CurlPtr<CURLU, curl_url_cleanup>;
// A string that libcurl allocated.
using CurlString = CurlPtr<char, curl_free>;

// Appends a line to a curl string list; false when libcurl could not take
// it (out of memory), the list then unchanged.
bool slist_append(SlistPtr& list, const std::string& line);

}  // namespace qm::inet
