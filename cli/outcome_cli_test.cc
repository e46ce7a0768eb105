// How the collector tells what happened: exit statuses, the summary, verbose
// lines, the output file kept or replaced, and failing outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testing/collector.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::read_file;
using testing::title_lines;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a --connect-to route that sends the fake site's host, port 80, to a loopback port
// instead; aimed at an unused port it gives a refused connection, and aimed at a server that sends
// nothing it gives one that never answers.
std::string route_to_port(int port) {
  return std::string(kFakeSiteHost) + ":80:127.0.0.1:" + std::to_string(port);
}

// Adds nothing to SiteTest; the tests use its serve(), which serves a corpus with a given
// behaviour, and site(), which gives that site's route and the requests it saw.
class OutcomeCliTest : public testing::SiteTest {};

// Each case runs one collection of twelve questions and checks three things together: the exit
// status (0 when every request was answered, 4 when the site was reached but some request failed,
// 3 when it could not be reached), how many title lines reached standard output, and a phrase of
// the summary on standard error.
TEST_F(OutcomeCliTest, ExitStatusTellsHowTheSiteAnswered) {
  const auto corpus = questions("电脑", 12, 100);
  FakeBehaviour forbidden;
  forbidden.every_status = 403;
  FakeBehaviour one_error;
  one_error.quirks[corpus[4].id] = FakeQuirk::kErrorPage;
  FakeBehaviour one_slow;
  one_slow.quirks[corpus[1].id] = FakeQuirk::kSlow;
  // Five seconds is well past --timeout=1, so this one question page times out.
  one_slow.slow_delay = std::chrono::seconds(5);
  FakeBehaviour no_title;
  no_title.quirks[corpus[2].id] = FakeQuirk::kNoTitleMarkers;

  // A loopback server given nothing to send; the route to it is the case where a connection opens
  // but no answer comes.
  testsupport::RawServer silent(std::nullopt);
  const std::string refused = route_to_port(testsupport::unused_loopback_port());
  const std::string never_answers = route_to_port(silent.port());

  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    std::string route;  // empty: the fake site
    int status;
    std::size_t titles;
    const char* stderr_part;
  };
  // A page without title markers still exits 0 with one title fewer, counted apart from failures;
  // a site answering 403 to everything exits 4 rather than 3 because it was reached, though no
  // title comes out.
  const std::vector<Case> cases = {
      {"every request answered", {}, "", 0, 12, "0 of 16 requests failed"},
      {"a page without a title is no failure", no_title, "", 0, 11, "1 without a title"},
      {"one question page answers 500", one_error, "", 4, 11, "1 of 16 requests failed"},
      {"one question page times out", one_slow, "", 4, 11, "timed out"},
      {"the site answers 403 to everything", forbidden, "", 4, 0, "status 403"},
      {"connection refused", {}, refused, 3, 0, "the site could not be reached: http://"},
      {"a server that never answers", {}, never_answers, 3, 0, "the site could not be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving again for each case puts that case's behaviour in place before its run.
    serve(corpus, c.behaviour);
    // The short timeout bounds the slow and silent cases and the tiny retry delay keeps retries
    // from slowing the test; an empty route in the table means the fake site's own route.
    Collector run({"--timeout=1", "--retry-delay=0.01", "-v", "--connect-to",
                   c.route.empty() ? site().route() : c.route, "电脑"});
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_EQ(testing::split_lines(run.out()).size(), c.titles);
    const std::string err = run.err();
    EXPECT_THAT(err, HasSubstr(c.stderr_part));
    // A successful run must not print the failure part of the summary, the part that carries the
    // keyword to run again.
    if (c.status == 0) {
      EXPECT_THAT(err, Not(HasSubstr("had failures")));
    } else {
      // The keyword to run again, alone on the summary's last line.
      EXPECT_THAT(err, ::testing::EndsWith("give this line to --keywords-file:\n电脑\n"));
    }
  }
}

// With retries off and two of five question pages answering 500, the three levels differ on
// standard error: verbose names each failed request in order with its keyword, address and status;
// the default gives only the count, 2 of 7; -q gives nothing, while standard output holds the
// three good titles.
TEST_F(OutcomeCliTest, VerboseNamesEveryFailedRequestAndQuietOnlyErrors) {
  const auto corpus = questions("手机", 5, 200);
  FakeBehaviour behaviour;
  behaviour.quirks[corpus[1].id] = FakeQuirk::kErrorPage;
  behaviour.quirks[corpus[3].id] = FakeQuirk::kErrorPage;
  serve(corpus, behaviour);
  const std::string address = "http://wenda.pelquor.com/question/";

  Collector verbose({"--verbose", "--retries=0", "--connect-to", site().route(), "手机"});
  EXPECT_EQ(verbose.wait(), 4);
  const auto lines = testing::split_lines(verbose.err());
  // Stops here if fewer than two lines came, so the indexing below stays in range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "qirvomorvalin-collect: 手机: " + address + corpus[1].id + ".html: status 500");
  EXPECT_EQ(lines[1], "qirvomorvalin-collect: 手机: " + address + corpus[3].id + ".html: status 500");

  Collector plain({"--retries=0", "--connect-to", site().route(), "手机"});
  EXPECT_EQ(plain.wait(), 4);
  EXPECT_THAT(plain.err(), Not(HasSubstr("status 500")));
  EXPECT_THAT(plain.err(), HasSubstr("2 of 7 requests failed"));

  Collector quiet({"-q", "--retries=0", "--connect-to", site().route(), "手机"});
  EXPECT_EQ(quiet.wait(), 4);
  EXPECT_EQ(quiet.err(), "");
  // The titles of the pages that answered, in the order of the search.
  EXPECT_EQ(quiet.out(), title_lines({corpus[0], corpus[2], corpus[4]}));

  // Errors still show when quiet.
  Collector unreached({"-q", "--connect-to", route_to_port(testsupport::unused_loopback_port()),
                       "手机"});
  // An unreachable site is reported even under -q, and exits 3 rather than 4.
  EXPECT_EQ(unreached.wait(), 3);
  EXPECT_THAT(unreached.err(), ::testing::StartsWith("qirvomorvalin-collect: the site could not be reached"));
}

// Output goes to a temporary file beside the destination and is renamed over it at the end, so an
// unreachable site leaves the old file byte for byte and a good run replaces it whole.
TEST_F(OutcomeCliTest, OutputFileIsKeptWhenTheSiteIsDownAndReplacedWhenTheRunSucceeds) {
  const auto corpus = questions("健康", 3, 300);
  serve(corpus);
  testing::ScratchDir dir;
  const auto file = dir / "titles.csv";
  testing::write_file(file, "yesterday's results\n");
  // A mode unlike what the umask would give a new file, so keeping the old file's mode can be
  // seen.
  std::filesystem::permissions(file, std::filesystem::perms(0640));

  Collector down({"--format=csv", "-o", file.string(), "--connect-to",
                  route_to_port(testsupport::unused_loopback_port()), "健康"});
  EXPECT_EQ(down.wait(), 3);
  EXPECT_EQ(read_file(file), "yesterday's results\n");

  Collector up({"--format=csv", "-o", file.string(), "--connect-to", site().route(), "健康"});
  EXPECT_EQ(up.wait(), 0) << up.err();
  EXPECT_EQ(testing::split_lines(read_file(file)).size(), 4u);  // header and three rows
  // The replacement took the old file's mode, not the umask's.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));

  // Through a link, the link's target is replaced and the link stays.
  const auto link = dir / "link.txt";
  std::filesystem::create_symlink(file, link);
  Collector through_link({"-o", link.string(), "--connect-to", site().route(), "健康"});
  EXPECT_EQ(through_link.wait(), 0) << through_link.err();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // No --format here, so the target now holds plain title lines.
  EXPECT_EQ(read_file(file), title_lines(corpus));

  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// Each case makes writing fail in its own way and checks that the run stops with exit 1, how many
// requests the site had seen when it stopped, and what standard error says; a closed pipe is
// expected to end the run without a cannot-write message.
TEST_F(OutcomeCliTest, AFailingOutputStopsTheRunAtOnceWithExitOne) {
  const auto corpus = questions("旅游", 15, 400);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Collector::Stdout stdout_to;
    std::size_t requests;  // what the site saw before the run stopped
    const char* message;   // on standard error; empty: none
  };
  // Writing to /dev/full fails with no space left; given to -o it is a device, so it is opened and
  // written in place rather than replaced. The parallel case adds -j 2 and names the keyword a
  // second time.
  const std::vector<Case> cases = {
      {"-o /dev/full", {"-o", "/dev/full"}, Collector::Stdout::kFile, 3, "No space left on device"},
      {"standard output on /dev/full", {}, Collector::Stdout::kDevFull, 3, "No space left on device"},
      // The header fails before the first request.
      {"csv on /dev/full", {"--format=csv"}, Collector::Stdout::kDevFull, 0, "No space left on device"},
      {"a closed pipe", {}, Collector::Stdout::kClosedPipe, 3, ""},
      {"a closed pipe, parallel", {"-j", "2", "旅游"}, Collector::Stdout::kClosedPipe, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(corpus);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--connect-to", site().route(), "旅游"});
    Collector::Setup setup;
    setup.stdout_to = c.stdout_to;
    Collector run(args, setup);
    EXPECT_EQ(run.wait(), 1);
    // A count of zero leaves the request count unchecked.
    if (c.requests > 0) {
      EXPECT_EQ(site().requests().size(), c.requests);
    }
    // An empty message means no cannot-write error may appear.
    if (*c.message != '\0') {
      EXPECT_THAT(run.err(), HasSubstr(c.message));
    } else {
      EXPECT_THAT(run.err(), Not(HasSubstr("cannot write")));
    }
  }
}

}  // namespace
}  // namespace qm
