// The timed page fetch: the exchange worker on a thread of its own, waited
// for through the event pump.

#include <cmath>
#include <memory>
#include <utility>

#include "web/transfer.h"
#include "web/web.h"

namespace qm {

const Text& web_timeout_message() {
  static const Text message = gbk_from_utf8(
      "超时返回，指定网站不能访问，或者你的网络出现问题，你可以把参数中的＂超时返回＂的值设置长一些。");
  return message;
}

namespace {

std::chrono::milliseconds fetch_timeout(std::optional<int> seconds) {
  if (!seconds) return std::chrono::seconds(60);
  // Whole seconds to milliseconds in floating point, truncated; below zero
  // and beyond a 32-bit count of milliseconds are clamped.
  const double ms = std::trunc(static_cast<double>(*seconds) * 1000.0);
  return inet::clamp_timeout(std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::fmax(ms, 0.0))));
}

}  // namespace

ByteString web_fetch_page(const Text& address, std::optional<int> method,
                          std::optional<Text> proxy, std::optional<Text> extra_headers,
                          std::optional<ByteString> post_data, std::optional<Text> cookies,
                          std::optional<int> timeout_seconds, Text* response_headers,
                          std::optional<int> page_encoding, Text* received_cookies,
                          std::optional<bool> allow_redirect, RequestOutcome* outcome) {
  if (text_trim(address).empty()) {
    if (outcome != nullptr) *outcome = RequestOutcome{RequestOutcome::Kind::kNoConnection, 0, "no address"};
    return {};
  }
  Text target = address;
  if (text_left(address, 7) != Text("http://") && text_left(address, 8) != Text("https://")) {
    target = Text("http://") + address;
  }

  using R = ExchangeRecord;
  ExchangeRecord record;
  record.slots[R::kAddress] = ByteString(target);
  record.slots[R::kMethod] = ByteString(Text(method.value_or(0) == 1 ? "POST" : "GET"));
  record.slots[R::kProxy] = ByteString(proxy.value_or(Text()));
  record.slots[R::kExtraHeaders] = ByteString(extra_headers.value_or(Text()));
  record.slots[R::kPostData] = post_data.value_or(ByteString());
  record.slots[R::kRequestCookies] = ByteString(cookies.value_or(Text()));
  static const Text yes = gbk_from_utf8("真");
  static const Text no = gbk_from_utf8("假");
  record.slots[R::kRedirects] = ByteString(allow_redirect.value_or(true) ? yes : no);

  // The stream is shared with the worker, so that a late worker still owns
  // what it writes into after the fetch has gone.
  auto stream = std::make_shared<HandoffStream>();
  if (!stream->write_record(record)) {
    if (outcome != nullptr) *outcome = RequestOutcome{RequestOutcome::Kind::kNoConnection, 0, "out of memory"};
    return {};
  }
  record = ExchangeRecord{};  // the stream holds it now
  const std::chrono::milliseconds timeout = fetch_timeout(timeout_seconds);
  stream->deadline = inet::Clock::now() + timeout;

  const bool in_time =
      inet::run_timed([stream] { web_exchange_worker(*stream); }, &stream->abort, stream->deadline);
  if (!in_time) {
    if (outcome != nullptr) *outcome = inet::timed_out(timeout);
    return ByteString(web_timeout_message());
  }
  if (outcome != nullptr) *outcome = std::move(stream->outcome);
  stream->accept_cookies();

  stream->rewind();
  std::optional<ExchangeRecord> back = stream->read_record();
  if (!back) return {};  // the worker could not read its record
  using R = ExchangeRecord;
  ExchangeRecord& result = *back;
  if (response_headers != nullptr) *response_headers = result.slots[R::kResponseHeaders].as_text();
  if (received_cookies != nullptr) *received_cookies = result.slots[R::kReceivedCookies].as_text();
  switch (page_encoding.value_or(0)) {
    case 1:
      return ByteString(codepage_utf8_to_gbk(std::move(result.slots[R::kBody]).as_text()));
    case 2:
      return ByteString(codepage_big5_to_simplified(std::move(result.slots[R::kBody]).as_text()));
    default:
      return std::move(result.slots[R::kBody]);
  }
}

}  // namespace qm
