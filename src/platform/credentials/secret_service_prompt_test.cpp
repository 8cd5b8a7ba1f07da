// The Secret Service store on a desktop whose keyring has no default keyring yet: storing has
// the desktop's prompter ask the user to create one. The stand-in prompter leaves at once without
// an answer, which gnome-keyring reports as a dismissed prompt, as it does for Cancel.
#include "platform/credentials/secret_service_fixture.h"

namespace dovira::credentials {
namespace {

using keyringtest::SecretServiceTest;

// Without a default keyring, storing has the desktop ask for one to be made; the user closing that
// prompt is their choice, not a broken store, and nothing is kept.
TEST_F(SecretServiceTest, DismissedKeyringPromptIsToldApart) {
  start(Keyring::noneWithPrompter);
  if (IsSkipped()) return;
  ASSERT_TRUE(ready_);
  auto store = NewSecretServiceStore();
  Error err = store->Set("ai.anthropic", "key");
  EXPECT_TRUE(is(err, ErrPromptDismissed)) << err.text();
  EXPECT_FALSE(is(err, ErrFailed));
  EXPECT_TRUE(is(store->Get("ai.anthropic").error(), ErrNotFound));
}

}  // namespace
}  // namespace dovira::credentials
