/*
 * Checks the code table and both error mappings against the message catalog. The expected text
 * does not come from the table's own message functions: errorKey derives the catalog key from the
 * code, catalogText reads it and publicText adds the code in front, so a row tied to the wrong
 * message shows up. The mapping tests run lists of cases, where joined errors pin down which rule
 * wins. The locale provider is state shared by the whole process, so the test that sets it also
 * takes it away again.
 */
#include "service/errors.h"

#include <gtest/gtest.h>

#include <cctype>

#include <cerrno>
#include <set>
#include <string>

#include "ai/errors.h"
#include "apperr/apperr.h"
#include "asr/errors.h"
#include "base/context.h"
#include "base/drive.h"
#include "base/fs.h"
#include "codec/errors.h"
#include "datapack/datapack.h"
#include "dictinstall/manager.h"
#include "ingest/errors.h"
#include "locales/locales.h"
#include "player/errors.h"
#include "practice/errors.h"
#include "settings/errors.h"
#include "store/errors.h"
#include "toolchain/toolchain.h"
#include "transcript/errors.h"

namespace dovira::service {
namespace {

// Builds the catalog key by dropping dots and underscores and raising the letter after each.
// "word_meaning.not_found" becomes "errorWordMeaningNotFound": the flag starts out true, so the
// first "w" is raised, then each separator sets it again for the next letter.
std::string errorKey(std::string_view code) {
  std::string key = "error";
  bool upper = true;
  for (char c : code) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    // The shift is right only for lowercase ASCII letters. A digit straight after a separator
    // would turn into a control character: '1' is 49, and 49 - 97 + 65 is 17. A code of that form
    // would need a rule of its own here.
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

// A missing key is recorded as a failure with its code, and an empty text lets the caller go on.
// An ASSERT cannot be used, since Google Test allows fatal assertions only in functions that
// return void.
std::string catalogText(std::string_view code) {
  auto text = locales::Default().Format(errorKey(code));
  EXPECT_TRUE(text.ok()) << code;
  return text.ok() ? *text : std::string();
}

// "<code>: <catalog message of that code>"
std::string publicText(std::string_view code) { return std::string(code) + ": " + catalogText(code); }

// Ties together three views of the table: the list of codes, the lookup by code and the catalog
// key that follows from the code's name.
TEST(PublicError, TableTiesEveryCodeToItsOwnCatalogMessage) {
  auto codes = publicCodes();
  // Fatal, because front() and back() below are undefined on an empty list. The number has to move
  // together with the static_assert beside the table.
  ASSERT_EQ(codes.size(), 122u);
  EXPECT_EQ(codes.front(), "updates.unavailable");
  EXPECT_EQ(codes.back(), "internal");
  std::set<std::string_view> seen;
  for (std::string_view code : codes) {
    // insert reports false in its second member when the code was seen before. The lookup map
    // would silently keep only the first of two equal rows, so a repeat has to be caught here.
    EXPECT_TRUE(seen.insert(code).second) << "repeated " << code;
    EXPECT_TRUE(isPublicCode(code));
    Error e = publicError(code);
    const auto* coded = as<apperr::Error>(e);
    // Fatal as well, since the next lines read through the pointer.
    ASSERT_NE(coded, nullptr) << code;
    EXPECT_EQ(coded->Code, code);
    // The accessor behind the code reads the key the naming rule gives, no other.
    EXPECT_EQ(coded->Message, catalogText(code)) << code;
  }
}

// The first three are codes used inside the program that must not reach the page as they are;
// "Store.io" shows that case counts, and the empty string is treated like any other unknown code.
TEST(PublicError, UnknownCodeGivesInternal) {
  for (std::string_view code : {"asr.io", "asr.executable_missing", "toolchain.registry_io", "nope", "", "Store.io"}) {
    EXPECT_FALSE(isPublicCode(code)) << code;
    EXPECT_EQ(publicError(code).text(), publicText("internal")) << code;
  }
  // Written out in full, unlike the checks above, which read their expected text from the same
  // catalog and would not notice a changed message.
  EXPECT_EQ(publicError("internal").text(), "internal: An unexpected error occurred. Please try again.");
  EXPECT_EQ(publicError("store.io").text(), "store.io: Local data could not be read or saved.");
}

// Counts how often the provider is asked, which shows that a message is looked up anew for each
// error and not kept from the first one.
TEST(PublicError, MessageFollowsTheInterfaceLocaleAtEveryCall) {
  int asked = 0;
  locales::SetLocaleProvider([&asked]() -> std::optional<std::string> {
    ++asked;
    return "de";
  });
  Error first = publicError("store.migrate");
  Error second = publicError("store.migrate");
  // The provider holds a reference to the local counter, so it has to be removed before the test
  // returns; a later message lookup would otherwise use a dead variable.
  locales::SetLocaleProvider(nullptr);
  // Two calls of publicError, two questions: a cached message would leave the count at 1.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(first.text(), publicText("store.migrate"));  // English is the only catalog
  EXPECT_EQ(second.text(), first.text());
}

// Cancelled before it is returned, so err() already gives the cancellation error when a case list
// is built.
Context cancelledContext() {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  return ctx;
}

// A timeout of zero still has to be noticed by the context; waiting for it first means err()
// reports the deadline and does not depend on timing.
Context expiredContext() {
  Context ctx = Context::background().withTimeout(std::chrono::nanoseconds(0));
  ctx.wait();
  return ctx;
}

// The numbered groups follow the order of the checks in mapError. When a rule is added or moved
// there, its case belongs at the same place here, together with a joined case that shows what it
// wins against.
TEST(MapError, MapsEveryKindOfErrorInOrder) {
  // Carries a message that differs from the catalog's, so a mapping that passed the original text
  // through would fail the comparison.
  const Error coded = apperr::New("store.io", "a custom message");
  const Error aiCause = newError("anthropic: 401");
  struct Case {
    std::string name;
    Error err;
    std::string want;  // the public code; its message is the catalog's
  };
  // In each joined case the error that must win stands last. A mapping that simply took the first
  // error it met would therefore fail, and only the order of the rules can make these cases pass.
  const std::vector<Case> cases = {
      // 1: AI errors, before anything they wrap.
      {"ai", makeError<ai::Error>("ai.timeout", "deadline"), "ai.timeout"},
      {"ai wrapping a coded error", makeError<ai::Error>("ai.failed", "provider", coded), "ai.failed"},
      {"wrapped ai", wrap(makeError<ai::Error>("ai.refused", "refused", aiCause), "explain"), "ai.refused"},
      {"ai with an unknown code", makeError<ai::Error>("ai.bogus", "x"), "internal"},
      // The process registry's input/output error, before the speech-recognition failure it may end in.
      {"registry io", wrap(toolchain::ErrRegistryIO, "run"), "store.io"},
      {"registry io before asr failure", join({makeError<asrFailure>("asr.failed", true), toolchain::ErrRegistryIO}),
       "store.io"},
      // 2: speech-recognition failures of the service.
      {"asr failure", makeError<asrFailure>("asr.model_missing", false), "asr.model_missing"},
      {"asr failure around a coded error", wrap(join({coded, makeError<asrFailure>("asr.failed", true)}), "job"),
       "asr.failed"},
      {"asr failure with a foreign code", makeError<asrFailure>("ASR FAILED", true), "internal"},
      // 3: coded errors keep their code and take the catalog's message.
      {"coded", coded, "store.io"},
      {"wrapped coded", wrap(coded, "context: more"), "store.io"},
      {"coded, unknown code", apperr::New("store.gone", "x"), "internal"},
      {"coded before typed errors", join({makeError<ingest::Error>("fetch.failed", "timeout"), coded}), "store.io"},
      // 4: speech recognition.
      {"asr io", makeError<asr::Error>("asr.io", "job_create"), "store.io"},
      {"asr executable missing", makeError<asr::Error>("asr.executable_missing", "start"), "toolchain.missing"},
      {"asr other", wrap(makeError<asr::Error>("asr.version_unsupported", "version_unknown"), "whisper"),
       "asr.version_unsupported"},
      {"asr unknown code", makeError<asr::Error>("asr.weird", "x"), "internal"},
      {"asr before ingest", join({makeError<ingest::Error>("fetch.failed", "x"), makeError<asr::Error>("asr.io", "y")}),
       "store.io"},
      // 5: import.
      {"ingest", makeError<ingest::Error>("fetch.unavailable", "private", false, 1, "[url]"), "fetch.unavailable"},
      {"ingest cancelled", makeError<ingest::Error>("fetch.cancelled", "cancelled"), "fetch.cancelled"},
      {"ingest before player", join({makeError<player::Error>("audio.decode", "x"), makeError<ingest::Error>("source.busy", "y")}),
       "source.busy"},
      // 6: player.
      {"player", makeError<player::Error>("invalid.argument", "closed"), "invalid.argument"},
      {"player before codec", join({makeError<codec::Error>("store.io", "audio_file"), makeError<player::Error>("audio.decode", "open")}),
       "audio.decode"},
      // 7: decoder.
      {"codec", makeError<codec::Error>("audio.unsupported_format", "mp3_requires_ffmpeg"), "audio.unsupported_format"},
      {"codec before a cancelled token", wrap(join({ErrCanceled, makeError<codec::Error>("audio.decode", "cancelled")}), "open"),
       "audio.decode"},
      // 8: subtitle parse errors.
      {"parse", transcript::parseError(3, "timing"), "transcript.parse"},
      {"wrapped parse", wrap(transcript::parseError(1, "header"), "import"), "transcript.parse"},
      {"parse before validation", join({transcript::validationError("x"), transcript::parseError(1, "y")}),
       "transcript.parse"},
      // 9: invalid input.
      {"validation", transcript::validationError("cue_order"), "invalid.argument"},
      {"not found", store::ErrNotFound, "invalid.argument"},
      {"wrapped not found", wrap(wrap(store::ErrNotFound, "get source"), "load"), "invalid.argument"},
      {"settings invalid", settings::ErrInvalidArgument, "invalid.argument"},
      {"practice input", practice::ErrInvalidInput, "invalid.argument"},
      {"practice budget", wrap(practice::ErrInputExceedsBudget, "analyze"), "invalid.argument"},
      {"not found before conflict", join({store::ErrSegmentConflict, store::ErrNotFound}), "invalid.argument"},
      // 10: a segment replacement conflict (checked by text below).
      // 11: storage.
      {"training history", store::ErrTrainingHistoryChanged, "store.io"},
      {"unprojectable", store::ErrUnprojectableHistory, "store.io"},
      {"session changed", wrap(store::ErrSessionChanged, "commit"), "store.io"},
      {"settings io", settings::ErrIO, "store.io"},
      {"settings corrupt", settings::ErrCorrupt, "store.io"},
      {"settings future", settings::ErrFutureVersion, "store.io"},
      {"settings unknown field", settings::ErrUnknownField, "store.io"},
      {"settings too large", settings::ErrTooLarge, "store.io"},
      {"secret not found", settings::ErrSecretNotFound, "store.io"},
      {"database closed", wrap(store::ErrDatabaseClosed, "query"), "store.io"},
      {"sqlite", store::sqliteError(5, 5, "database is locked"), "store.io"},
      {"sqlite statement", makeError<store::StatementError>(2, store::sqliteError(19, 1299, "NOT NULL")), "store.io"},
      {"storage before cancel", wrap(join({ErrCanceled, store::sqliteError(9, 9, "interrupted")}), "tx"), "store.io"},
      // A sentinel with the same text is another error.
      {"look-alike of not found", newError("store: record not found"), "internal"},
      {"look-alike of settings io", newError("settings.io"), "internal"},
      // 12: cancelled tokens and passed deadlines.
      {"cancelled", cancelledContext().err(), "fetch.cancelled"},
      {"deadline", expiredContext().err(), "fetch.cancelled"},
      {"wrapped cancel", wrap(ErrCanceled, "download"), "fetch.cancelled"},
      // 13: file-system path errors.
      {"path", fs::pathError("open", "ingest/job/job.json", ENOENT), "store.io"},
      {"wrapped path", wrap(fs::pathError("rename", "config.json", EIO), "settings: save"), "store.io"},
      {"cancel before path", join({fs::pathError("read", "a", EIO), ErrDeadlineExceeded}), "fetch.cancelled"},
      // 14: anything else.
      {"plain", newError("boom"), "internal"},
      {"plain that looks coded", newError("store.io: disk full"), "internal"},
  };
  for (const Case& c : cases) {
    Error got = mapError(c.err);
    const auto* coded = as<apperr::Error>(got);
    // Fatal, so a case whose result is not a coded error ends the test here with its name.
    ASSERT_NE(coded, nullptr) << c.name;
    // The text holds the code and the message together, so this one comparison covers both.
    EXPECT_EQ(got.text(), publicText(c.want)) << c.name;
  }
}

// Failures outside the program say what the user can do: no sound output has a code of its own
// (not a fault of the file); no usable system keyring, and a drive that stopped answering (named,
// however deep the error that carries it), keep "store.io" (not local data).
TEST(MapError, NoSoundOutputAndNoKeyringSayWhatIsMissing) {
  // Has the same path as the drive errors in the list below, because the expected message is
  // formatted from it.
  const locales::Arg file{"file", "/media/share/job/a.audio"};
  auto notPermitted = [](const std::string& path) {
    const locales::Arg named{"file", path};
    return locales::Message("errorNotPermitted", {&named, 1});
  };
  const std::string noDrive = locales::Message("errorDriveNotAnswering", {&file, 1});
  // Code and message are given separately, unlike in the list above: many of these cases share
  // "store.io" and are told apart only by what they say to the user.
  struct {
    std::string name;
    Error err;
    std::string code, message;
  } cases[] = {
      {"no output", makeError<player::Error>("audio.output", "output_open"), "audio.output",
       locales::Message("errorAudioOutput")},
      {"wrapped no output", wrap(makeError<player::Error>("audio.output", "output_open"), "play"), "audio.output",
       locales::Message("errorAudioOutput")},
      {"bad file", makeError<player::Error>("audio.decode", "decode"), "audio.decode", catalogText("audio.decode")},
      // A file or folder its permissions keep from the user: named, however deep the error.
      {"refused by permissions", wrap(fs::pathError("rename", "/data/config.json", EACCES), "settings: save"), "store.io",
       notPermitted("/data/config.json")},
      {"not permitted", fs::pathError("delete in", "/media/share/ingest/job", EPERM), "store.io",
       notPermitted("/media/share/ingest/job")},
      {"read-only disk", fs::pathError("delete in", "/media/share/ingest", EROFS), "store.io",
       notPermitted("/media/share/ingest")},
      // A load a newer command took the player from: nothing the user supplied was wrong.
      {"superseded load", makeError<player::Error>("player.busy", "superseded"), "player.busy",
       locales::Message("errorPlayerSuperseded")},
      {"secret store", settings::ErrSecretStore, "store.io", locales::Message("errorKeyringUnavailable")},
      {"wrapped secret store", wrap(settings::ErrSecretStore, "save key"), "store.io",
       locales::Message("errorKeyringUnavailable")},
      {"secret unsupported", settings::ErrSecretUnsupported, "store.io", locales::Message("errorKeyringUnavailable")},
      {"secret not found", settings::ErrSecretNotFound, "store.io", catalogText("store.io")},
      {"invalid input first", join({settings::ErrSecretStore, store::ErrNotFound}), "invalid.argument",
       catalogText("invalid.argument")},
      {"drive not answering", makeError<drive::NotAnswering>("/media/share/job/a.audio"), "store.io", noDrive},
      {"wrapped drive not answering", wrap(makeError<drive::NotAnswering>("/media/share/job/a.audio"), "load"),
       "store.io", noDrive},
  };
  for (const auto& c : cases) {
    // Parse splits the result into code and message, so a failure shows which of the two is wrong.
    auto parsed = apperr::Parse(mapError(c.err));
    EXPECT_EQ(parsed.Code, c.code) << c.name;
    EXPECT_EQ(parsed.Message, c.message) << c.name;
  }
  // The cases above would also pass if the special messages read the same as the general ones.
  // These checks make sure that they differ and that the path really appears in the text.
  EXPECT_NE(locales::Message("errorAudioOutput"), catalogText("audio.decode"));
  EXPECT_NE(locales::Message("errorKeyringUnavailable"), catalogText("store.io"));
  EXPECT_NE(noDrive.find("/media/share/job/a.audio"), std::string::npos) << noDrive;
}

// A media file that is gone, damaged or failing is named, each with what the user can do; the
// code tells the page whether trying again helps (only for a disk that failed a read).
TEST(MapError, AMediaFileIsNamedGoneDamagedOrUnreadable) {
  using Kind = player::MediaFileError::Kind;
  // The one path is used both to make the error and to format the expected message.
  const std::string path = "/media/usb/Dovira/ingest/job/audio.ogg";
  const locales::Arg file{"file", path};
  struct {
    Kind kind;
    std::string code, key;
  } cases[] = {
      {Kind::Missing, "audio.missing", "mediaFileGone"},
      {Kind::Changed, "audio.decode", "mediaFileDamaged"},
      {Kind::Unreadable, "store.io", "mediaFileUnreadable"},
      {Kind::Denied, "store.io", "mediaFileDenied"},
  };
  // Collects the messages to prove that all four kinds read differently. Unreadable and Denied
  // have the same code, so the user can tell them apart only by the text.
  std::set<std::string> texts;
  for (const auto& c : cases) {
    // The added "load" layer shows that the media error is found below a wrapper and that the
    // wrapper's text does not get into the message.
    auto parsed = apperr::Parse(mapError(wrap(makeError<player::MediaFileError>(c.kind, path), "load")));
    EXPECT_EQ(parsed.Code, c.code) << c.key;
    EXPECT_EQ(parsed.Message, locales::Message(c.key, {&file, 1}));
    // Comparing with the formatted message is not enough: if the catalog entry lacked its file
    // placeholder, both sides would lack the path and still be equal.
    EXPECT_NE(parsed.Message.find(path), std::string::npos) << parsed.Message;
    texts.insert(parsed.Message);
  }
  EXPECT_EQ(texts.size(), 4u);
}

// A file that is gone or damaged leaves its source's reviews in place: what the user is told to
// do keeps them (bring the file back and start again, or delete the source), and never offers an
// import, which would start them anew.
TEST(MapError, AGoneOrDamagedFileOffersNothingThatStartsTheReviewsAnew) {
  using Kind = player::MediaFileError::Kind;
  // Two messages that name the file and the general text of "audio.missing", which is used when an
  // error brings only the code. All three have to keep to the same advice.
  const std::vector<std::string> texts = {
      apperr::Parse(mapError(makeError<player::MediaFileError>(Kind::Missing, "/m/a.ogg"))).Message,
      apperr::Parse(mapError(makeError<player::MediaFileError>(Kind::Changed, "/m/a.ogg"))).Message,
      catalogText("audio.missing"),
  };
  for (const auto& text : texts) {
    // The forbidden phrases are sought in a lowercase copy, so one that opens a sentence with a
    // capital is found too. The required phrases further down are sought in the original text,
    // where the capital in the name counts.
    std::string lower = text;
    // tolower is undefined for negative values other than EOF, and bytes above 127 are negative
    // where char is signed; hence the cast to unsigned char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* offer : {"import the source", "import it again", "add it again"}) {
      EXPECT_EQ(lower.find(offer), std::string::npos) << text;
    }
    EXPECT_NE(text.find("start Dovira again"), std::string::npos) << text;
    EXPECT_NE(text.find("delete the source"), std::string::npos) << text;
  }
}

// The mark is what separates a conflict from other storage failures with the same code, so its
// exact spelling and its place at the end are checked, also for a wrapped conflict.
TEST(MapError, SegmentConflictKeepsItsMark) {
  const std::string want = "store.io: " + catalogText("store.io") + " [segment_conflict]";
  EXPECT_EQ(mapError(store::ErrSegmentConflict).text(), want);
  EXPECT_EQ(mapError(wrap(store::ErrSegmentConflict, "replace segments")).text(), want);
  EXPECT_EQ(want, "store.io: Local data could not be read or saved. [segment_conflict]");
  // A segment conflict inside a storage failure is still a conflict (rule 10 before 11).
  EXPECT_EQ(mapError(join({store::ErrSessionChanged, store::ErrSegmentConflict})).text(), want);
}

// Covers the data-pack codes, the two kinds of token and the fallback. store::ErrNotFound gives
// "dict.io" here although mapError calls it "invalid.argument".
TEST(DictError, MapsDataPackCodesAndTokens) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"data-pack code", makeError<datapack::CodeError>("dict.checksum"), "dict.checksum"},
      {"wrapped data-pack code", wrap(datapack::ErrVersion, "install"), "dict.version"},
      {"unknown dict code", makeError<datapack::CodeError>("dict.bogus"), "internal"},
      {"cancelled", cancelledContext().err(), "dict.cancelled"},
      {"deadline", wrap(expiredContext().err(), "open"), "dict.timed_out"},
      {"data-pack code before the token", join({ErrCanceled, makeError<datapack::CodeError>("dict.corrupt")}),
       "dict.corrupt"},
      {"anything else", store::ErrNotFound, "dict.io"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dictError(c.err).text(), publicText(c.want)) << c.name;
  }
  // An empty Error converts to false, and it has to stay that way: the fallback would otherwise
  // report "dict.io" for a success.
  EXPECT_FALSE(dictError(Error()));

  // A refused chosen file keeps its code and says what is wrong with the file.
  const struct {
    // Two of these share "dict.path", so the message key is what tells a linked file from one that
    // is not plain.
    Error err;
    std::string code, key;
  } refusals[] = {
      {dictinstall::ErrChosenMissing, "dict.io", "dictFileMissing"},
      {dictinstall::ErrChosenLinked, "dict.path", "dictFileLinked"},
      {wrap(dictinstall::ErrChosenNotPlain, "select"), "dict.path", "dictFileNotPlain"},
  };
  for (const auto& r : refusals) {
    auto parsed = apperr::Parse(dictError(r.err));
    EXPECT_EQ(parsed.Code, r.code) << r.key;
    EXPECT_EQ(parsed.Message, locales::Message(r.key)) << r.key;
    // Without this, a special message with the same wording as the general one for its code would
    // go unnoticed.
    EXPECT_NE(parsed.Message, catalogText(r.code)) << r.key;
  }
}

// The same promise as for dictError: without an error, the final "internal" must not be reached.
TEST(MapError, NoErrorStaysNoError) { EXPECT_FALSE(mapError(Error())); }

// Stopping an import can surface as an import error or as a bare cancelled token, and these take
// different branches of mapError. Equal text means the page does not have to know which one
// happened.
TEST(MapError, ImportCancelAndCancelledTokenGiveTheSameError) {
  Error fromImport = mapError(makeError<ingest::Error>("fetch.cancelled", "cancelled", false));
  Error fromToken = mapError(cancelledContext().err());
  EXPECT_EQ(fromImport.text(), fromToken.text());
  // Equality alone would also hold if both had become "internal", so the wording is fixed too.
  EXPECT_EQ(fromImport.text(), "fetch.cancelled: The import was cancelled.");
}

TEST(AsrFailure, TextIsTheCodeAlone) {
  Error e = makeError<asrFailure>("asr.timed_out", true);
  EXPECT_EQ(e.text(), "asr.timed_out");
  // Looks for the base class through a wrapper, the way code that knows only
  // ingest::TranscriptionFailure can reach the code and the retry flag without knowing asrFailure.
  const auto* f = as<ingest::TranscriptionFailure>(wrap(e, "transcribe"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code(), "asr.timed_out");
  EXPECT_TRUE(f->Retryable());
}

}  // namespace
}  // namespace dovira::service
