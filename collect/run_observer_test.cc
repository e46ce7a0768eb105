// What a front end sees of a run through its observer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/run_support.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using testing::G;
using testing::questions;
using testing::RecordingWindow;

// Records everything; ends the run before request number `stop_before`.
class RecordingObserver : public RunObserver {
 public:
  // One entry per request the run announced; `ended` and `outcome` are filled in later by
  // request_ended.
  struct Request {
    RunRequest::Kind kind;
    std::int32_t pn;
    std::string address;
    bool ended = false;
    RequestOutcome outcome;
  };
  std::vector<Request> requests;
  std::vector<QuestionFate> fates;
  // The default of -1 never equals `requests.size() + 1`, which is at least 1, so by default every
  // request is let through.
  int stop_before = -1;

  // Requests are counted from 1. Returning false refuses request number `stop_before` without
  // recording it; for example, with 5 the first four are sent and the fifth is refused.
  bool before_request(const RunRequest& r) override {
    if (static_cast<int>(requests.size()) + 1 == stop_before) return false;
    requests.push_back({r.kind, r.search_offset, r.address.str(), false, {}});
    return true;
  }
  void request_ended(const RunRequest& r, const RequestOutcome& outcome) override {
    // An ending is paired with the last entry only if the address matches and that entry has not
    // ended yet. Otherwise a new entry is appended, as for the link "1 2", which ends without ever
    // being announced.
    if (requests.empty() || requests.back().address != r.address.str() || requests.back().ended) {
      requests.push_back({r.kind, r.search_offset, r.address.str(), false, {}});  // never requested
    }
    requests.back().ended = true;
    requests.back().outcome = outcome;
  }
  void question_done(const QuestionFate& fate) override { fates.push_back(fate); }
};

class RunObserverTest : public testing::SiteTest {};

TEST_F(RunObserverTest, EveryQuestionHasItsFateAndEveryRequestItsOutcome) {
  auto corpus = questions("电脑", 14, 100);
  corpus[2].body = "与关键词无关";  // no keyword in its page
  FakeBehaviour behaviour;
  behaviour.quirks[corpus[3].id] = FakeQuirk::kErrorPage;
  behaviour.quirks[corpus[4].id] = FakeQuirk::kNoTitleMarkers;
  behaviour.quirks[corpus[5].id] = FakeQuirk::kEmpty;
  behaviour.extra_links = {"1 2"};
  // Both runs use the same corpus and behaviour. Only the exact-match flag differs, and it decides
  // whether corpus[2]'s keywordless page is filtered out.
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "not exact");
    // The keyword is in every title, so only the page of corpus[2] misses it
    // once its title is gone from the body too.
    corpus[2].title = "无关的标题";
    serve(corpus, behaviour);
    RecordingWindow window;
    window.keyword_value = G("电脑");
    window.exact_value = exact;
    RecordingObserver observer;
    collection_run(window, RunLimits{}, &observer);

    // Eleven links a page: ten (or four) questions and the extra link.
    ASSERT_EQ(observer.fates.size(), 11u + 5u);
    using Kind = QuestionFate::Kind;
    std::vector<Kind> kinds;
    for (const QuestionFate& f : observer.fates) kinds.push_back(f.kind);
    // Fates 0 to 9 are page 0's questions and 10 is its extra link. Fates 11 to 14 are corpus[10]
    // to corpus[13] on page 1, and 15 is that page's extra link.
    std::vector<Kind> expected(16, Kind::kListed);
    expected[2] = exact ? Kind::kFilteredOut : Kind::kListed;
    expected[3] = Kind::kFailed;  // status 500
    expected[4] = Kind::kEmpty;
    // The page without title markers counts as empty, the same as the empty page at index 5.
    expected[5] = Kind::kEmpty;
    expected[10] = Kind::kFailed;  // "1 2" cannot be requested
    expected[15] = Kind::kFailed;
    EXPECT_EQ(kinds, expected);

    const QuestionFate& first_of_second_page = observer.fates[11];
    EXPECT_EQ(first_of_second_page.search_offset, 10);
    EXPECT_EQ(first_of_second_page.position, 1);
    EXPECT_EQ(first_of_second_page.id, Text(corpus[10].id));
    EXPECT_EQ(first_of_second_page.address, collect_question_address(Text(corpus[10].id)));
    EXPECT_EQ(first_of_second_page.title, G(corpus[10].title));
    EXPECT_EQ(first_of_second_page.keyword_tested, exact);
    // Positions start at 1 within a page, so the extra link after ten questions is at position 11.
    EXPECT_EQ(observer.fates[10].position, 11);
    EXPECT_EQ(observer.fates[10].id, Text("1 2"));
    EXPECT_TRUE(observer.fates[4].title.empty());

    // Probe, harvest, eleven questions; probe, harvest, five questions.
    ASSERT_EQ(observer.requests.size(), 13u + 7u);
    EXPECT_EQ(observer.requests[0].kind, RunRequest::Kind::kProbe);
    EXPECT_EQ(observer.requests[1].kind, RunRequest::Kind::kHarvest);
    EXPECT_EQ(observer.requests[13].kind, RunRequest::Kind::kProbe);
    EXPECT_EQ(observer.requests[13].pn, 10);
    EXPECT_EQ(observer.requests[13].address, collect_search_address(10, G("电脑")).str());
    for (const auto& r : observer.requests) EXPECT_TRUE(r.ended) << r.address;
    // Page 0's questions start at request 2, so corpus[3], the one answered with status 500, is
    // request 5. Request 12 is the link "1 2", which never reached the site.
    EXPECT_EQ(observer.requests[5].outcome.status, 500);
    EXPECT_EQ(observer.requests[12].outcome.kind, RequestOutcome::Kind::kNoConnection);
    EXPECT_EQ(observer.requests[2].outcome.kind, RequestOutcome::Kind::kAnswered);
    EXPECT_EQ(observer.requests[2].outcome.status, 200);
    EXPECT_TRUE(request_succeeded(observer.requests[2].outcome));
    EXPECT_FALSE(request_succeeded(observer.requests[5].outcome));

    // The window saw the run it sees without an observer.
    RecordingWindow plain;
    plain.keyword_value = G("电脑");
    plain.exact_value = exact;
    serve(corpus, behaviour);
    collection_run(plain);
    EXPECT_EQ(window.results, plain.results);
    EXPECT_EQ(window.captions, plain.captions);
    EXPECT_EQ(window.buttons, plain.buttons);
  }
}

TEST_F(RunObserverTest, RefusingARequestEndsTheRunAtOnce) {
  const auto corpus = questions("手机", 25, 300);
  // Stopping before request 2 leaves only the probe. Stopping before 5 leaves the probe, the
  // harvest and two questions. Stopping before 13 refuses page 1's probe after all ten of page 0's
  // questions.
  for (const int stop_before : {2, 5, 13}) {
    SCOPED_TRACE(stop_before);
    serve(corpus);
    RecordingWindow window;
    window.keyword_value = G("手机");
    RecordingObserver observer;
    observer.stop_before = stop_before;
    collection_run(window, RunLimits{}, &observer);
    // The site's log and the observer's count agree, so a refused request is never sent.
    EXPECT_EQ(site().requests().size(), static_cast<std::size_t>(stop_before - 1));
    EXPECT_EQ(observer.requests.size(), static_cast<std::size_t>(stop_before - 1));
    // However the run stops, the button ends up enabled again with its caption.
    EXPECT_EQ(window.buttons.back(), std::make_pair(true, G("采集问题")));
  }
}

TEST_F(RunObserverTest, UnreachableSiteShowsAsAFailedProbe) {
  // The route points at a loopback port nothing listens on, so the first probe cannot connect and
  // nothing else is asked.
  inet_set_route(std::string(SITE_HOST) + ":80:127.0.0.1:" +
                 std::to_string(testsupport::unused_loopback_port()));
  RecordingWindow window;
  window.keyword_value = G("电脑");
  RecordingObserver observer;
  collection_run(window, RunLimits{}, &observer);
  ASSERT_EQ(observer.requests.size(), 1u);
  EXPECT_EQ(observer.requests[0].outcome.kind, RequestOutcome::Kind::kNoConnection);
  EXPECT_FALSE(observer.requests[0].outcome.reason.empty());
  EXPECT_TRUE(observer.fates.empty());
}

}  // namespace
}  // namespace qm
