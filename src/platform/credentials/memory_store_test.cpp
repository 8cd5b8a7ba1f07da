#include <stdlib.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/credentials/credentials.h"

namespace dovira::credentials {
namespace {

TEST(MemoryStore, StoresBytesPerName) {
  MemoryStore s;
  std::string binary("\0\xff\n\r k", 6);
  ASSERT_FALSE(s.Set("a", binary));
  ASSERT_FALSE(s.Set("b", "two"));
  auto a = s.Get("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->view(), binary);
  ASSERT_FALSE(s.Set("a", "replaced"));
  EXPECT_EQ(s.Get("a")->view(), "replaced");
  EXPECT_EQ(s.Get("b")->view(), "two");
  ASSERT_FALSE(s.Delete("a"));
  EXPECT_TRUE(is(s.Get("a").error(), ErrNotFound));
  EXPECT_TRUE(is(s.Delete("a"), ErrNotFound));
  EXPECT_EQ(s.size(), 1u);
}

TEST(MemoryStore, Limits) {
  MemoryStore s;
  EXPECT_FALSE(s.Set(std::string(kMaxNameBytes, 'n'), std::string(kMaxValueBytes, 'v')));
  EXPECT_TRUE(is(s.Set(std::string(kMaxNameBytes + 1, 'n'), "v"), ErrInvalidArgument));
  EXPECT_TRUE(is(s.Set("n", std::string(kMaxValueBytes + 1, 'v')), ErrInvalidArgument));
  EXPECT_TRUE(is(s.Set("", "v"), ErrInvalidArgument));
  EXPECT_TRUE(is(s.Get(std::string("a\0b", 3)).error(), ErrInvalidArgument));
}

TEST(MemoryStore, InjectedFailure) {
  MemoryStore s;
  ASSERT_FALSE(s.Set("a", "x"));
  s.failWith(ErrUnsupported);
  EXPECT_TRUE(is(s.Get("a").error(), ErrUnsupported));
  EXPECT_TRUE(is(s.Set("a", "y"), ErrUnsupported));
  EXPECT_TRUE(is(s.Delete("a"), ErrUnsupported));
  s.failWith({});
  EXPECT_EQ(s.Get("a")->view(), "x");
  EXPECT_EQ(s.calls(), 5);
}

TEST(SecretBytes, MoveLeavesNothingBehindAndPrintsRedacted) {
  SecretBytes a("key-bytes");
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from state is what is tested
  EXPECT_EQ(b.view(), "key-bytes");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "[redacted]");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

TEST(Wipe, ZeroesAndEmpties) {
  std::string s = "secret";
  const char* data = s.data();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(data[i], '\0');  // short-string buffer stays put
}

// Without a session bus the Secret Service store reports that the system has no store. This
// binary never reaches a real bus, so pointing the address at nothing is safe here.
TEST(SecretServiceStore, WithoutBusIsUnsupported) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dovira-test-bus", 1);
  unsetenv("DISPLAY");
  auto store = NewSecretServiceStore("org.dovira.Test");
  EXPECT_TRUE(is(store->Get("ai.anthropic").error(), ErrUnsupported));
  EXPECT_TRUE(is(store->Set("ai.anthropic", "k"), ErrUnsupported));
  EXPECT_TRUE(is(store->Delete("ai.anthropic"), ErrUnsupported));
  // Argument checks come first and do not need the bus.
  EXPECT_TRUE(is(store->Get("bad\xff").error(), ErrInvalidArgument));
}

}  // namespace
}  // namespace dovira::credentials
