// The Secret Service store against a real service: a private session bus and gnome-keyring with
// a throw-away login keyring, unlocked.
#include <string>

#include "platform/credentials/secret_service_fixture.h"

namespace dovira::credentials {
namespace {

using keyringtest::SecretServiceTest;

TEST_F(SecretServiceTest, SetGetReplaceDelete) {
  start(Keyring::unlocked);
  if (IsSkipped()) return;
  ASSERT_TRUE(ready_);
  auto store = NewSecretServiceStore();
  const std::string name = "ai.anthropic";
  EXPECT_TRUE(is(store->Get(name).error(), ErrNotFound));
  EXPECT_TRUE(is(store->Delete(name), ErrNotFound));

  std::string binary("k\0\xff\x01-", 5);
  ASSERT_FALSE(store->Set(name, binary));
  auto got = store->Get(name);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->view(), binary);

  std::string big(kMaxValueBytes, 'z');
  ASSERT_FALSE(store->Set(name, big));
  EXPECT_EQ(store->Get(name)->view(), big);

  // Another application id is another namespace of names.
  auto other = NewSecretServiceStore("org.dovira.Other");
  EXPECT_TRUE(is(other->Get(name).error(), ErrNotFound));

  ASSERT_FALSE(store->Set("translation.p.x.api-key", "second"));
  ASSERT_FALSE(store->Delete(name));
  EXPECT_TRUE(is(store->Get(name).error(), ErrNotFound));
  EXPECT_EQ(store->Get("translation.p.x.api-key")->view(), "second");
}


}  // namespace
}  // namespace dovira::credentials
