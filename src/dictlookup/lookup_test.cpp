/*
 * Runs `Lookup` against a fake catalog that records which installs were leased and how many leases
 * and readers are still held. The tests cover the choice of dictionaries, admission, the shared
 * budgets and failures of single dictionaries, and several check that nothing stays held
 * afterwards. The time limit and image budget are process-wide settings, so a test that changes
 * one puts it back straight after the call, before any assertion can leave the test early.
 */
#include "dictlookup/lookup.h"

#include <thread>

#include "dictlookup/testutil.h"

namespace dovira::dictlookup {
namespace {

namespace dt = dovira::dictfmt::testing;
using namespace dovira::dictlookup::testing;

// Some lookups here read megabytes, on a machine that may be busy: the lookup's own time limit is
// not what they are about, so it is out of reach (the admission test sets a short one itself).
constexpr std::chrono::milliseconds kUnhurried = std::chrono::minutes(10);
// GoogleTest calls `SetUp` once before the first test of the run, so every test starts with the
// long limit.
class UnhurriedLookups : public ::testing::Environment {
 public:
  void SetUp() override { test_seam::setLookupTime(kUnhurried); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists only to make the registration run during static initialisation.
[[maybe_unused]] const auto* const kUnhurriedLookups = ::testing::AddGlobalTestEnvironment(new UnhurriedLookups);

// By default the query goes from "en" to any target, asks for no particular dictionary and allows
// ten results.
Query query(const std::string& text, const std::string& source = "en", const std::string& target = "",
            std::vector<std::string> ids = {}, int limit = 10) {
  Query q;
  q.Text = text;
  q.SourceLang = source;
  q.TargetLang = target;
  q.IDs = std::move(ids);
  q.Limit = limit;
  return q;
}

TEST(LookupSelection, LanguagesRequestsAndTheFiveDictionaryCap) {
  struct Case {
    std::string name;
    Query q;
    std::string wantErr;                  // empty: success
    std::vector<std::string> wantLeased;  // install ids leased, in order
    bool wantMore = false;
  };
  // One dictionary for each reason to be chosen or passed over. They are added without readers of
  // their own, so the cases judge the leases and expect no groups.
  auto setup = [](FakeCatalog& c) {
    c.add(registration("d-en", "i-en", true, "en", {"de"}));
    c.add(registration("d-und", "i-und", true, "und", {"fr"}));
    c.add(registration("d-off", "i-off", false, "en", {"de"}));
    c.add(registration("d-fr", "i-fr", true, "fr", {"en"}));
    c.add(registration("d-gone", "i-gone", true, "en", {"de"}));
    c.uninstalling.insert("d-gone");
    c.add(registration("d-reimport", "i-reimport", true, "en", {"de"}, "reimport_required"));
    // A registration with no active install at all, which must be refused without touching
    // `Active`.
    auto none = registration("d-none", "", true);
    none.Active.reset();
    c.add(none);
    c.add(registration("d-retired", "i-retired", true, "en", {"de"}));
    // Usable by its registration, but the catalog gives no lease for it, so it is skipped without
    // an error.
    c.versions["i-retired"].retired = true;
  };
  // A refusal can come after a lease: for "d-en" and "d-off", "i-en" is leased before "d-off"
  // refuses the lookup. An unknown id is noticed only after the loop, so "i-en" is leased there
  // too. A requested dictionary in another language counts as seen and gives no error.
  Case cases[] = {
      {"und matches every source", query("w", "es"), "", {"i-und"}},
      {"no target filter; retired versions are not leased", query("w", "en"), "", {"i-en", "i-und"}, false},
      {"target filter", query("w", "en", "fr"), "", {"i-und"}},
      {"requested and matching", query("w", "en", "", {"d-en"}), "", {"i-en"}},
      {"requested but other language: silently absent", query("w", "en", "", {"d-fr"}), "", {}},
      {"requested disabled", query("w", "en", "", {"d-en", "d-off"}), "dict.reimport_required", {"i-en"}},
      {"requested being uninstalled", query("w", "en", "", {"d-gone"}), "dict.reimport_required", {}},
      {"requested not available", query("w", "en", "", {"d-reimport"}), "dict.reimport_required", {}},
      {"requested without install", query("w", "en", "", {"d-none"}), "dict.reimport_required", {}},
      {"requested unknown", query("w", "en", "", {"d-en", "d-unknown"}), "dict.not_found", {"i-en"}},
  };
  for (const auto& c : cases) {
    // A new catalog for each case, so that leases recorded by one do not show up in the next.
    FakeCatalog cat;
    setup(cat);
    auto got = Lookup(Context::background(), cat, c.q);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->more, c.wantMore) << c.name;
      EXPECT_TRUE(got->groups.empty()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
    }
    // Checked for refused lookups as well, which shows how far the choice went before the error.
    EXPECT_EQ(cat.leased, c.wantLeased) << c.name;
    EXPECT_EQ(cat.totalRefs(), 0) << c.name << ": every lease given back";
    EXPECT_EQ(cat.readers, 0) << c.name;
  }
}

TEST(LookupSelection, SixMatchingDictionariesSetMoreAndReadTheFirstFive) {
  TempDir tmp;
  FakeCatalog cat;
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(i);
    // Each dictionary holds the same word, so all six match and only the cap can leave one out.
    cat.add(registration("d" + n, "i" + n), csvReaders(tmp, "word,phonetic,definition,translation,exchange\nw,,def " + n + ",,\n"));
  }
  auto got = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->more);
  ASSERT_EQ(got->groups.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got->groups[i].Registration.ID, "d" + std::to_string(i));
    // The cap marks the answer as a whole; the five groups that were read are complete in
    // themselves.
    EXPECT_FALSE(got->groups[i].More);
  }
  EXPECT_EQ(cat.totalRefs(), 0);
}

TEST(LookupAdmission, TwentyFirstIsBusyAtOnceAndASlotWaitEndsWithTheDeadline) {
  FakeCatalog cat;
  cat.add(registration("d", "i"));
  // With every ticket taken here, the lookup is refused before it tries for a slot, so it does not
  // wait.
  for (int i = 0; i < kTickets; ++i) ASSERT_TRUE(cat.admission().tryTicket());
  auto busy = Lookup(Context::background(), cat, query("w"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "dict.busy");
  for (int i = 0; i < kTickets; ++i) cat.admission().releaseTicket();

  // Four lookups reading: the fifth waits for a slot until its deadline.
  for (int i = 0; i < kSlots; ++i) ASSERT_FALSE(cat.admission().acquireSlot(Context::background()));
  // All slots are held by this test, so the wait can end only through the 30 ms limit.
  test_seam::setLookupTime(std::chrono::milliseconds(30));
  auto late = Lookup(Context::background(), cat, query("w"));
  test_seam::setLookupTime(kUnhurried);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "dict.timed_out");

  // The manager closing ends a waiting lookup as cancelled.
  std::thread closer([&] {
    // The pause makes it likely that the lookup is already waiting for a slot. If the cancel comes
    // first, the lookup is turned away at registration instead, which is why two codes are
    // accepted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cat.token_.cancel();
  });
  auto cancelled = Lookup(Context::background(), cat, query("w"));
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the program.
  closer.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().text() == "dict.cancelled" || cancelled.error().text() == "dict.unavailable")
      << cancelled.error().text();
  for (int i = 0; i < kSlots; ++i) cat.admission().releaseSlot();

  // Once closed, no lookup starts.
  auto closed = Lookup(Context::background(), cat, query("w"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "dict.unavailable");
  EXPECT_EQ(cat.readers, 0);

  // Tickets and slots were all given back.
  for (int i = 0; i < kTickets; ++i) EXPECT_TRUE(cat.admission().tryTicket());
  EXPECT_FALSE(cat.admission().tryTicket());
}

TEST(LookupAdmission, StoreFailureIsMappedAndNothingStaysHeld) {
  FakeCatalog cat;
  // The registrations are read with the lock, a slot, a ticket and the reader registration all
  // held, so this error must unwind each of them.
  cat.registrationsError = newError("disk gone");
  auto got = Lookup(Context::background(), cat, query("w"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "dict.io");
  EXPECT_EQ(cat.readers, 0);
}

// Every row has the same word but its own fill letter, 'a' for the first and 'b' for the second,
// so the definitions differ. Keep `rows` at 26 or below to stay within the letters.
std::string bigCSV(const std::string& word, int rows, size_t defBytes) {
  std::string csv = "word,phonetic,definition,translation,exchange\n";
  for (int i = 0; i < rows; ++i) csv += word + ",," + std::string(defBytes, static_cast<char>('a' + i)) + ",,\n";
  return csv;
}

TEST(LookupBudgets, CSVRecordsPastTheTextBudgetLeaveRoomForLaterDictionaries) {
  TempDir tmp;
  FakeCatalog cat;
  // Ten records of about 0.95 MiB: eight fit the 8 MiB text budget.
  cat.add(registration("big", "i-big"), csvReaders(tmp, bigCSV("w", 10, 1000000)));
  // The budget is 8,388,608 bytes and a big record costs at least 1,000,005: one for the word,
  // 1,000,000 for the definition and 4 of overhead. Eight leave under 400,000, too little for a
  // ninth but plenty for "tiny", which needs 9 plus any attribution.
  cat.add(registration("small", "i-small"), csvReaders(tmp, "word,phonetic,definition,translation,exchange\nw,,tiny,,\n"));
  auto got = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->groups.size(), 2u);
  EXPECT_EQ(got->groups[0].Records.size(), 8u);
  EXPECT_TRUE(got->groups[0].More);
  EXPECT_TRUE(got->more);
  ASSERT_EQ(got->groups[1].Records.size(), 1u);
  EXPECT_EQ(got->groups[1].Records[0].Definition, "tiny");
  EXPECT_FALSE(got->groups[1].More);
}

TEST(LookupBudgets, AnImageOverTheBudgetIsDroppedWhileALaterSmallerOneIsKept) {
  TempDir tmp;
  const std::string big = makePNG(12, 12, 3);
  const std::string small = makePNG(1, 1, 5);
  dt::MdxOptions mdd;
  mdd.kind = "mdd";
  const std::string mddFile = dt::mdxFile({{"\\big.png", big}, {"\\small.png", small}}, mdd);
  auto parts = mdx::OpenResources(Context::background(),
                                  {mdx::Part{0, std::make_shared<io::StringReaderAt>(mddFile),
                                             static_cast<int64_t>(mddFile.size())}});
  ASSERT_TRUE(parts.ok());
  auto r = mdxReaders(dt::mdxFile({{"pic", "<p>x<img src=\"big.png\"><img src=\"small.png\"></p>"}, {"zz", "y"}}));
  r->resources = std::shared_ptr<mdx::Resources>(std::move(*parts));
  FakeCatalog cat;
  auto reg = registration("d", "i");
  // Sets the format on the stored install only; `Lookup` picks the reading path by the format in
  // the readers.
  reg.Active->Format = "mdx";
  cat.add(reg, r);

  // With the normal budget both images stay and the HTML is kept.
  auto full = Lookup(Context::background(), cat, query("pic"));
  ASSERT_TRUE(full.ok()) << full.error().text();
  ASSERT_EQ(full->groups.size(), 1u);
  ASSERT_EQ(full->groups[0].Definitions.size(), 1u);
  const auto& both = full->groups[0].Definitions[0].Document;
  ASSERT_EQ(both.Images.size(), 2u);
  ASSERT_FALSE(both.HTML.empty());
  // Makes sure the budget set next can tell the two apart: the big image must be over it by a
  // clear margin.
  ASSERT_GT(both.Images[0].DataBase64.size(), both.Images[1].DataBase64.size() + 10);

  // If the small image takes 100 characters, the budget is 105. The big one, over 110, is dropped
  // without being charged, and the small one then fits and leaves 5.
  test_seam::setImageBudget(static_cast<int64_t>(both.Images[1].DataBase64.size()) + 5);
  auto cut = Lookup(Context::background(), cat, query("pic"));
  // Zero brings back the normal budget for later tests.
  test_seam::setImageBudget(0);
  ASSERT_TRUE(cut.ok());
  const auto& group = cut->groups[0];
  const auto& doc = group.Definitions[0].Document;
  ASSERT_EQ(doc.Images.size(), 1u);
  EXPECT_EQ(doc.Images[0].DataBase64, both.Images[1].DataBase64);
  EXPECT_EQ(doc.HTML, "");
  EXPECT_TRUE(doc.Truncated);
  EXPECT_TRUE(group.More);
  EXPECT_TRUE(cut->more);
}

TEST(LookupFailures, AReadFailureIsIOWhileOtherDictionariesStillAnswer) {
  TempDir tmp;
  std::shared_ptr<FlakyReaderAt> flaky;
  auto broken = mdxReaders(dt::mdxFile({{"w", "<b>mdx</b>"}, {"zz", "y"}}), &flaky);
  FakeCatalog cat;
  auto reg = registration("broken", "i-broken");
  reg.Active->Format = "mdx";
  cat.add(reg, broken);
  cat.add(registration("csv", "i-csv"), csvReaders(tmp, "word,phonetic,definition,translation,exchange\nw,,fine,,\n"));

  // Turned on only now, since opening the dictionary above needs its reads to succeed.
  flaky->fail(true);
  auto got = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->groups.size(), 2u);
  EXPECT_EQ(got->groups[0].ErrorCode, "dict.io");
  EXPECT_TRUE(got->groups[0].Definitions.empty());
  EXPECT_EQ(got->groups[1].ErrorCode, "");
  ASSERT_EQ(got->groups[1].Records.size(), 1u);

  // The reader's own code for what it saw (here: as if it took the failed read for damage)
  // is kept only when no read failed during the call.
  broken->formatError = [](const Error&) { return makeError<datapack::CodeError>("dict.corrupt"); };
  // Reads still fail, so the failure count moves during the call and `dict.io` wins over the code
  // from `formatError`.
  auto counted = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->groups[0].ErrorCode, "dict.io");
  // Without a counter both samples are 0, so the choice falls to `formatError`.
  broken->failures = nullptr;
  auto format = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(format.ok());
  EXPECT_EQ(format->groups[0].ErrorCode, "dict.corrupt");

  // The same readers are used again: an earlier failed read must not keep a dictionary from
  // answering once reads succeed.
  flaky->fail(false);
  auto healed = Lookup(Context::background(), cat, query("w"));
  ASSERT_TRUE(healed.ok());
  EXPECT_EQ(healed->groups[0].ErrorCode, "");
  ASSERT_EQ(healed->groups[0].Definitions.size(), 1u);
  EXPECT_EQ(healed->groups[0].Definitions[0].Document.Text, "mdx");
}

TEST(LookupFailures, NothingFoundContributesNoGroup) {
  TempDir tmp;
  FakeCatalog cat;
  auto reg = registration("mdx", "i-mdx");
  reg.Active->Format = "mdx";
  cat.add(reg, mdxReaders(dt::mdxFile({{"a", "x"}, {"b", "y"}})));
  cat.add(registration("csv", "i-csv"), csvReaders(tmp, "word,phonetic,definition,translation,exchange\nq,,x,,\n"));
  // The word is in neither dictionary. Both formats must report that as no group at all, not as an
  // empty group or an error code.
  auto got = Lookup(Context::background(), cat, query("zebra"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->groups.empty());
  EXPECT_FALSE(got->more);
}

}  // namespace
}  // namespace dovira::dictlookup
